#include "base/number_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kemo {
namespace {

struct ParseCase {
    const char* text;
    uint16_t count;  // characters handed over
    char stop1, stop2;
    uint16_t value;
    uint16_t left;
    uint16_t examined;  // characters read
};

TEST(ParseData, OneNumber) {
    const ParseCase cases[] = {
        {"12x3", 4, '/', ':', 123, 0, 4},     // no stop character: everything but digits skipped
        {"12/5", 4, '/', ':', 12, 1, 3},
        {"08.15", 5, '/', '.', 8, 2, 3},      // the second stop character
        {"12/", 3, '/', ':', 12, 0, 3},       // a stop character at the end also leaves 0
        {"/5", 2, '/', ':', 0, 1, 1},         // stop at once: value 0
        {" 1 2:30", 7, ':', ':', 12, 2, 5},
        {"a9 b", 4, '/', ':', 9, 0, 4},
        {"\xB0" "7", 2, '/', ':', 7, 0, 2},   // bytes above 7Fh are skipped like any other
        {"65535", 5, '/', ':', 65535, 0, 5},
        {"65536", 5, '/', ':', 0, 0, 5},      // wraps modulo 65536
        {"70000", 5, '/', ':', 4464, 0, 5},
        {"1234", 2, '/', ':', 12, 0, 2},      // only the count decides where the text ends
        {"99", 0, '/', ':', 0, 0, 0},         // nothing to read
    };
    for (const auto& c : cases) {
        const ParsedNumber got = PARSE_DATA(c.text, c.count, c.stop1, c.stop2);
        EXPECT_EQ(got.value, c.value) << c.text;
        EXPECT_EQ(got.left, c.left) << c.text;
        EXPECT_EQ(got.next, c.text + c.examined) << c.text;
    }
}

TEST(ParseData, SuccessiveCallsWalkTheText) {
    const struct {
        const char* text;
        char stop1, stop2;
        std::vector<uint16_t> values;
    } cases[] = {
        {"12/5", '/', ':', {12, 5}},
        {"31.12.1999", '.', '.', {31, 12, 1999}},
        {"23:59/7", ':', '/', {23, 59, 7}},
        {"1//2", '/', '/', {1, 0, 2}},
    };
    for (const auto& c : cases) {
        const char* at = c.text;
        uint16_t left = uint16_t(std::strlen(c.text));
        std::vector<uint16_t> values;
        while (left != 0) {
            const ParsedNumber got = PARSE_DATA(at, left, c.stop1, c.stop2);
            values.push_back(got.value);
            at = got.next;
            left = got.left;
        }
        EXPECT_EQ(values, c.values) << c.text;
        EXPECT_EQ(at, c.text + std::strlen(c.text)) << c.text;
    }
}

}  // namespace
}  // namespace kemo
