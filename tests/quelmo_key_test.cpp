/* Tests of the key module on real files: what a key file must hold and how the reader
 * names the first bad part, and the keys the generator draws. (keygen's file, its mode and
 * its refusal to replace a key are tested through quelmo.admin in quelmo_admin_test.) */
#include "quelmo-key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "test_support.h"

using namespace quelmo_test;

namespace {

TEST(QuelmoKey, ReadsOneLineAndNamesTheFirstBadPart) {
    const std::string file = scratch_dir() + "/quelmo.key";
    const struct {
        std::string content;
        std::string fault; /* "" for a key */
    } cases[] = {
        {"Tq3zW9e 5173\n", ""},
        {"!~%$\"'` 1000\n", ""},
        {"aaaaaaa 9999\n", ""},
        {"", "it is empty"},
        {"Tq3zW9 5173\n", "its text must be 7 printable characters without blanks"},
        {"Tq3\x01W9e 5173\n", "its text must be 7 printable characters without blanks"},
        {"Tq3zW9\xe9 5173\n", "its text must be 7 printable characters without blanks"},
        {"Tq3zW9e", "one blank must follow the 7-character text"},
        {"Tq3zW9e\t5173\n", "one blank must follow the 7-character text"},
        {"Tq3zW9e  5173\n", "its number must be 4 digits from 1000 to 9999"},
        {"Tq3zW9e 0173\n", "its number must be 4 digits from 1000 to 9999"},
        {"Tq3zW9e 517\n", "its number must be 4 digits from 1000 to 9999"},
        {"Tq3zW9e 51x3\n", "its number must be 4 digits from 1000 to 9999"},
        {"Tq3zW9e 5173", "the line must end with a line break right after the number"},
        {"Tq3zW9e 51730\n", "the line must end with a line break right after the number"},
        {"Tq3zW9e 5173\r\n", "the line must end with a line break right after the number"},
        {"Tq3zW9e 5173\n\n", "the line must end with a line break right after the number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        write_file(file, c.content);
        QUELMO_KEY key;
        char *error = nullptr;
        int status = key_read_file(file.c_str(), &key, &error);
        std::string text = error != nullptr ? error : "";
        free(error);
        if (c.fault.empty()) {
            ASSERT_EQ(0, status) << text;
            EXPECT_EQ(c.content.substr(0, 7), key.text);
            EXPECT_EQ(atoi(c.content.c_str() + 8), key.number);
            continue;
        }
        EXPECT_EQ(EINVAL, status);
        EXPECT_EQ(0u, text.find("key file " + file + " is malformed: " + c.fault)) << text;
        EXPECT_EQ(std::string(sizeof(key), '\0'), std::string(reinterpret_cast<char *>(&key), sizeof(key)))
            << "a refused key is left in memory";
    }
}

/* Letters and digits, a number anywhere in 1000..9999, and no key drawn twice. */
TEST(QuelmoKey, GeneratedKeysAreLettersAndDigitsAndFourDigitNumbers) {
    std::set<std::string> texts;
    int lowest = 10000, highest = 0;
    for (int i = 0; i < 2000; i++) {
        QUELMO_KEY key;
        ASSERT_EQ(0, key_generate(&key));
        std::string text = key.text;
        ASSERT_EQ(7u, text.size());
        for (char c : text) ASSERT_TRUE(isalnum(static_cast<unsigned char>(c))) << text;
        texts.insert(text);
        lowest = std::min(lowest, key.number);
        highest = std::max(highest, key.number);
    }
    EXPECT_EQ(2000u, texts.size());
    EXPECT_GE(lowest, 1000);
    EXPECT_LT(lowest, 1200);
    EXPECT_LE(highest, 9999);
    EXPECT_GT(highest, 9800);
}

}  // namespace
