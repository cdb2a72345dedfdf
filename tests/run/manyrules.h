// Folders of many small old rule files for the whole-run tests, written straight through
// the host calls so that 20 000 of them do not dominate a test's time, and the order in
// which a sweep meets them.
#pragma once

#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

inline const std::string oldRuleBytes = "rule\r\n";

inline std::string RuleName(int i) { return NumberedText("R", i, ".RUL", 5); }

// The rows of those rule files on a screen (`indent` "  ") or in RULES.LOG (""), in order,
// each without its CR.
inline std::vector<std::string> RuleRows(const std::string& text, const std::string& indent)
{
    std::vector<std::string> rows;
    for (std::string line : Lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, indent.size() + 1, indent + "R") == 0 && line.size() >= indent.size() + 10 &&
            line.compare(indent.size() + 6, 4, ".RUL") == 0)
            rows.push_back(std::move(line));
    }
    return rows;
}

// `count` rule files R00000.RUL on, each `oldRuleBytes` and dated 2001-02-03 12:00:00.
inline void MakeRules(const std::string& folder, int count)
{
    const time_t stamp = LocalTime(2001, 2, 3);
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << folder << ": " << std::strerror(errno);
    for (int i = 0; i < count; ++i) {
        const int fd = openat(dir, RuleName(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, oldRuleBytes.data(), oldRuleBytes.size()), static_cast<ssize_t>(oldRuleBytes.size()));
        futimens(fd, times);
        close(fd);
    }
    close(dir);
}

// The rule files of a folder in the order its listing returns them, the order in which
// a sweep meets them.
inline std::vector<std::string> ListingOrder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == 10 && name.compare(6, 4, ".RUL") == 0) names.push_back(name);
    }
    closedir(dir);
    return names;
}
