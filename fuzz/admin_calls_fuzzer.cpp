/* Fuzz target: quelmo.admin calls' reading of the debug log. The input is the log file's
 * content (NUL bytes, over-long lines, lines of dead processes and all), reported for
 * server S1. The report must be the header, one line per call the totals line counts,
 * and the totals line, with no control character inside a line. */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin-calls.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> report_lines(const std::string &report) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = report.find('\n', start)) != std::string::npos) {
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    if (start != report.size()) quelmo_fuzz::fail("the report does not end with a line break");
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = quelmo_fuzz::scratch_dir() + "/quelmo-fast.log";
    quelmo_fuzz::write_file(path, std::string(reinterpret_cast<const char *>(data), size));
    CallsRequest request;
    request.server_id = "S1";
    request.logs = {path};
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    if (out == nullptr) quelmo_fuzz::fail("open_memstream");
    ReportCalls(request, out); /* 1 for a cut gzip stream, which is no failure here */
    fclose(out);
    std::string report(text, length);
    free(text);
    std::vector<std::string> lines = report_lines(report);
    if (lines.size() < 2 || lines.front().compare(0, 5, "START") != 0)
        quelmo_fuzz::fail("the report has no header and totals line");
    for (const std::string &line : lines)
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                quelmo_fuzz::fail("a control character inside a line of the report");
    long counted = strtol(lines.back().c_str(), nullptr, 10);
    if (lines.back().find(" calls: ") == std::string::npos || counted != static_cast<long>(lines.size() - 2))
        quelmo_fuzz::fail("the totals line does not count the calls shown");
    return 0;
}
