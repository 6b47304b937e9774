/* admin-text: the text formats quelmo.admin loads, parsed from a file's content.
 * Extensions: EXTENSION<TAB>CIDNAME<TAB>CIDNUM per line; forwarding rules:
 * EXTENSION<TAB>PRIORITY<TAB>APP<TAB>ARGS per line, in the order the rules run; a dump:
 * both, each after its line "# extensions" or "# forwarding". Blank lines and other lines
 * starting with '#' carry no record. Keeps no state. */
#ifndef ADMIN_TEXT_H
#define ADMIN_TEXT_H

#include <string>
#include <vector>

struct ExtensionLine {
    int key;            /* the extension number */
    std::string name;   /* caller-ID name, possibly empty */
    std::string number; /* caller-ID number, possibly empty */
};

struct RuleLine {
    int key;          /* the extension the rule belongs to */
    int priority;     /* stored as given; not used for ordering */
    std::string app;  /* dial-plan application, possibly empty */
    std::string args; /* its argument text, possibly empty */
};

/* Both databases of a server as text: what a dump holds. */
struct ServerText {
    std::vector<ExtensionLine> extensions; /* in file order */
    std::vector<RuleLine> rules;           /* in file order, which is the order they run */
};

/* The lines that start the dump's two sections. */
extern const char *const EXTENSIONS_SECTION_LINE; /* "# extensions" */
extern const char *const FORWARDING_SECTION_LINE; /* "# forwarding" */

/* Parses content, the whole text of the extensions file named file (the name is used in
 * messages only). Returns true with every record in file order; false when the text is
 * refused, with one "FILE:LINE: reason" appended to *errors for every refused line, in
 * line order (nothing appended when memory ran out), and *records unspecified. Throws
 * nothing. */
bool ParseExtensionsText(const std::string &file, const std::string &content,
                         std::vector<ExtensionLine> *records, std::vector<std::string> *errors);

/* Parses the forwarding rules file's content as ParseExtensionsText does. */
bool ParseForwardingText(const std::string &file, const std::string &content,
                         std::vector<RuleLine> *rules, std::vector<std::string> *errors);

/* Parses a dump, both sections in one text, as ParseExtensionsText does. Each section
 * line must occur once; a record line before both of them is refused, and so is a text
 * that lacks one (named on its last line), so that a cut-off file cannot empty a
 * database. */
bool ParseServerText(const std::string &file, const std::string &content, ServerText *data,
                     std::vector<std::string> *errors);

#endif
