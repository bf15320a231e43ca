#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

// Usage errors as people read them: one line that names the mistake, prefixed with the command
// it belongs to ("velkor flash: ..."), and a suggestion for a word that is close to a real one.

// The distance between two words: insertions, deletions, substitutions and swaps of two
// neighbouring characters each count one ("--prot" is one from "--port").
size_t EditDistance(const std::string& a, const std::string& b);

// The candidate that `word` most likely meant: the nearest by edit distance when it is near
// enough for a typo (at most 2, and less than half the word), else the only candidate that
// begins with `word`; "" when none fits.
std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates);

// The line for a parse error of `app` (velkor's parser) on `arguments` (argv without the
// program), without a line break: "velkor flash: give the hex file: velkor flash FILE --port
// PORT", "velkor: flsh is not a command; did you mean flash?", "velkor flash: --prot is not an
// option of velkor flash; did you mean --port?".
std::string DescribeUsageError(const CLI::App& app, const CLI::ParseError& error,
                               const std::vector<std::string>& arguments);

// The short form of a command's use, for messages: "velkor flash FILE --port PORT".
std::string UsageOf(const CLI::App& command);
