/* Fuzz target: quelmo.admin's text file parser. The input's first byte picks the format
 * (modulo 3: extensions, forwarding rules, a dump of both), the rest is the file. A
 * refused file names every refused line, in line order, within the file; an accepted one
 * has records without line breaks or NUL bytes. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin-text.h"
#include "fuzz_support.h"

namespace {

const std::string FILE_NAME = "t.txt";

bool clean_text(const std::string &text) {
    return text.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

void check_records(const std::vector<ExtensionLine> &records, const std::vector<RuleLine> &rules) {
    for (const ExtensionLine &record : records)
        if (!clean_text(record.name) || !clean_text(record.number))
            quelmo_fuzz::fail("an accepted caller ID holds a line break or NUL");
    for (const RuleLine &rule : rules)
        if (!clean_text(rule.app) || !clean_text(rule.args))
            quelmo_fuzz::fail("an accepted rule holds a line break or NUL");
}

/* Every message is "t.txt:LINE: reason" with LINE within the file, in line order. */
void check_errors(const std::vector<std::string> &errors, const std::string &content) {
    size_t lines = 1, previous = 0;
    for (char c : content) lines += c == '\n';
    for (const std::string &error : errors) {
        if (error.compare(0, FILE_NAME.size() + 1, FILE_NAME + ":") != 0)
            quelmo_fuzz::fail("a refusal that names no file");
        char *end = nullptr;
        unsigned long line = strtoul(error.c_str() + FILE_NAME.size() + 1, &end, 10);
        if (end == nullptr || *end != ':' || line == 0 || line > lines)
            quelmo_fuzz::fail("a refusal that names no line of the file");
        if (line < previous) quelmo_fuzz::fail("refusals out of line order");
        previous = line;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string content(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string> errors;
    ServerText text;
    bool accepted;
    if (data[0] % 3 == 0)
        accepted = ParseExtensionsText(FILE_NAME, content, &text.extensions, &errors);
    else if (data[0] % 3 == 1)
        accepted = ParseForwardingText(FILE_NAME, content, &text.rules, &errors);
    else
        accepted = ParseServerText(FILE_NAME, content, &text, &errors);
    if (accepted != errors.empty()) quelmo_fuzz::fail("accepted with refusals, or refused without");
    if (accepted) check_records(text.extensions, text.rules);
    check_errors(errors, content);
    return 0;
}
