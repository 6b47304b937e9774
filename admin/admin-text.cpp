/* admin-text: the extensions, forwarding and dump text formats. Every refused line is
 * reported, each with one message naming the file and the line; the whole text is checked
 * before a caller writes anything. */
#include "admin-text.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <new>

namespace {

/* A refused line: its number and the whole message. Thrown by the checks of one line,
 * caught by the loop over the lines, and handed on as the message at the module's edge. */
struct LineError {
    size_t number;
    std::string text;
};

LineError line_error(const std::string &file, size_t line, const std::string &reason) {
    return LineError{line, file + ":" + std::to_string(line) + ": " + reason};
}

[[noreturn]] void fail_line(const std::string &file, size_t line, const std::string &reason) {
    throw line_error(file, line, reason);
}

/* A line that carries a record, with its line number in its file. */
struct RecordLine {
    size_t number;
    std::string text;
};

/* Every line of the content, numbered from 1. */
std::vector<RecordLine> all_lines(const std::string &content) {
    std::vector<RecordLine> lines;
    size_t start = 0, number = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        lines.push_back({++number, content.substr(start, end - start)});
        start = end + 1;
    }
    return lines;
}

/* Blank (empty, or blanks and tabs only) or a comment ('#' first). */
bool carries_no_record(const std::string &text) {
    return text.find_first_not_of(" \t") == std::string::npos || text[0] == '#';
}

std::vector<RecordLine> record_lines(const std::string &content) {
    std::vector<RecordLine> lines;
    for (RecordLine &line : all_lines(content))
        if (!carries_no_record(line.text)) lines.push_back(std::move(line));
    return lines;
}

/* Refuses bytes that no stored text may hold (LF cannot occur inside a line). */
void check_line_bytes(const std::string &file, const RecordLine &line) {
    if (line.text.find('\0') != std::string::npos)
        fail_line(file, line.number, "text holds a NUL byte");
    if (line.text.find('\r') != std::string::npos)
        fail_line(file, line.number, "text holds a carriage return (CR)");
}

std::vector<std::string> split_fields(const std::string &text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = text.find('\t', start);
        fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

/* Optional sign and decimal digits, nothing else, within 32 bits. */
bool parse_int32(const std::string &text, int *value) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    if (at == text.size()) return false;
    long long magnitude = 0;
    for (; at < text.size(); at++) {
        if (text[at] < '0' || text[at] > '9') return false;
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > 2147483648LL) return false;
    }
    long long signed_value = negative ? -magnitude : magnitude;
    if (signed_value > 2147483647LL) return false;
    *value = static_cast<int>(signed_value);
    return true;
}

/* The checked fields of one record line: exactly 'count' fields, the first 'integers' of
 * them decimal 32-bit integers named by 'names'. */
std::vector<std::string> split_record(const std::string &file, const RecordLine &line,
                                      const std::vector<const char *> &names, size_t integers,
                                      std::vector<int> *values) {
    check_line_bytes(file, line);
    std::vector<std::string> fields = split_fields(line.text);
    if (fields.size() != names.size()) {
        std::string expected;
        for (const char *name : names) expected += expected.empty() ? name : std::string(", ") + name;
        fail_line(file, line.number,
                  "expected " + std::to_string(names.size()) + " fields separated by TAB (" +
                      expected + "), found " + std::to_string(fields.size()));
    }
    for (size_t i = 0; i < integers; i++) {
        int value;
        if (!parse_int32(fields[i], &value))
            fail_line(file, line.number,
                      std::string(names[i]) + " '" + fields[i] + "' is not a decimal 32-bit integer");
        values->push_back(value);
    }
    return fields;
}

/* Records every line, appending the message of each refused one to *errors. */
void parse_extensions(const std::string &file, const std::vector<RecordLine> &lines,
                      std::vector<ExtensionLine> *records, std::vector<LineError> *errors) {
    std::map<int, size_t> first_line;
    for (const RecordLine &line : lines) {
        try {
            std::vector<int> values;
            std::vector<std::string> fields =
                split_record(file, line, {"EXTENSION", "CIDNAME", "CIDNUM"}, 1, &values);
            auto seen = first_line.emplace(values[0], line.number);
            if (!seen.second)
                fail_line(file, line.number,
                          "second record for extension " + std::to_string(values[0]) +
                              " (first on line " + std::to_string(seen.first->second) + ")");
            records->push_back({values[0], fields[1], fields[2]});
        } catch (const LineError &refused) {
            errors->push_back(refused);
        }
    }
}

void parse_forwarding(const std::string &file, const std::vector<RecordLine> &lines,
                      std::vector<RuleLine> *rules, std::vector<LineError> *errors) {
    for (const RecordLine &line : lines) {
        try {
            std::vector<int> values;
            std::vector<std::string> fields =
                split_record(file, line, {"EXTENSION", "PRIORITY", "APP", "ARGS"}, 2, &values);
            rules->push_back({values[0], values[1], fields[2], fields[3]});
        } catch (const LineError &refused) {
            errors->push_back(refused);
        }
    }
}

/* Sorts the record lines of a dump into its two sections, appending a message for each
 * line that belongs to neither and for a section line that is missing or repeated. */
void split_sections(const std::string &file, const std::string &content,
                    std::vector<RecordLine> *extensions, std::vector<RecordLine> *rules,
                    std::vector<LineError> *errors) {
    std::vector<RecordLine> lines = all_lines(content);
    std::vector<RecordLine> *section = nullptr;
    size_t extensions_at = 0, rules_at = 0;
    for (const RecordLine &line : lines) {
        bool is_extensions = line.text == EXTENSIONS_SECTION_LINE;
        if (is_extensions || line.text == FORWARDING_SECTION_LINE) {
            size_t *seen_at = is_extensions ? &extensions_at : &rules_at;
            if (*seen_at != 0)
                errors->push_back(line_error(file, line.number,
                                             "second '" + line.text + "' line (first on line " +
                                                 std::to_string(*seen_at) + ")"));
            *seen_at = line.number;
            section = is_extensions ? extensions : rules;
        } else if (!carries_no_record(line.text)) {
            if (section != nullptr)
                section->push_back(line);
            else
                errors->push_back(line_error(file, line.number,
                                             std::string("record before the '") +
                                                 EXTENSIONS_SECTION_LINE + "' or '" +
                                                 FORWARDING_SECTION_LINE +
                                                 "' line that says which kind it is"));
        }
    }
    for (const char *missing : {EXTENSIONS_SECTION_LINE, FORWARDING_SECTION_LINE})
        if ((missing == EXTENSIONS_SECTION_LINE ? extensions_at : rules_at) == 0)
            errors->push_back(line_error(
                file, std::max<size_t>(lines.size(), 1),
                std::string("no '") + missing +
                    "' line: a dump holds both sections, even when one is empty"));
}

/* Runs parse(&refused) and appends the messages of the refused lines to *errors in line
 * order. Returns true when no line was refused; false with no message when memory ran
 * out. */
template <typename Parse>
bool parse_guarded(Parse parse, std::vector<std::string> *errors) {
    size_t before = errors->size();
    try {
        std::vector<LineError> refused;
        parse(&refused);
        std::stable_sort(refused.begin(), refused.end(),
                         [](const LineError &a, const LineError &b) { return a.number < b.number; });
        for (const LineError &line : refused) errors->push_back(line.text);
        return refused.empty();
    } catch (const std::bad_alloc &) {
        errors->resize(before);
    }
    return false;
}

}  // namespace

const char *const EXTENSIONS_SECTION_LINE = "# extensions";
const char *const FORWARDING_SECTION_LINE = "# forwarding";

bool ParseExtensionsText(const std::string &file, const std::string &content,
                         std::vector<ExtensionLine> *records, std::vector<std::string> *errors) {
    return parse_guarded(
        [&](std::vector<LineError> *refused) {
            parse_extensions(file, record_lines(content), records, refused);
        },
        errors);
}

bool ParseForwardingText(const std::string &file, const std::string &content,
                         std::vector<RuleLine> *rules, std::vector<std::string> *errors) {
    return parse_guarded(
        [&](std::vector<LineError> *refused) {
            parse_forwarding(file, record_lines(content), rules, refused);
        },
        errors);
}

bool ParseServerText(const std::string &file, const std::string &content, ServerText *data,
                     std::vector<std::string> *errors) {
    return parse_guarded(
        [&](std::vector<LineError> *refused) {
            std::vector<RecordLine> extensions, rules;
            split_sections(file, content, &extensions, &rules, refused);
            parse_extensions(file, extensions, &data->extensions, refused);
            parse_forwarding(file, rules, &data->rules, refused);
        },
        errors);
}
