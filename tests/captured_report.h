// What the report unit writes, collected in memory in place of standard output.
#ifndef SORVANE_TESTS_CAPTURED_REPORT_H_
#define SORVANE_TESTS_CAPTURED_REPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/report_output.h"

// Redirects the report into a growing memory buffer for the object's lifetime; the destructor
// leaves no stream set, so an inner capture does not restore an outer one.
struct CapturedReport {
    char* data = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);

    CapturedReport() { SetReportStream(stream); }
    CapturedReport(const CapturedReport&) = delete;
    CapturedReport& operator=(const CapturedReport&) = delete;
    ~CapturedReport() {
        SetReportStream(nullptr);
        std::fclose(stream);
        std::free(data);
    }
    std::string Text() {
        // The flush brings data and size up to date with what was written.
        std::fflush(stream);
        return std::string(data, size);
    }
};

#endif  // SORVANE_TESTS_CAPTURED_REPORT_H_
