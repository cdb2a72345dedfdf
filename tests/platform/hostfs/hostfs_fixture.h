// What the file-service tests share: a disk that is full, and the check that a file the
// program must take as read-only refuses every write and erase.
#pragma once

#include "platform/hostfs/hostfs.h"
#include "platform/platform.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

// A stand-in for the write entry of the host-call table: every write finds the disk full.
inline ssize_t FullDiskWrite(int, const void*, size_t)
{
    errno = ENOSPC;
    return -1;
}

// The entry the search finds for the DOS name, whatever its attributes.
inline bool FindEntry(const std::string& dosName, SearchRec& rec)
{
    return FindFirst(TestHost(), dosName, attrHidden | attrSystem | attrArchive, rec) == 0;
}

// Every way of writing to or erasing the file by its DOS name, or as the entry the search
// found, is refused with 5, root or not, and the host file keeps `bytes`. Leaves the
// file-open mode 0x42.
inline void ExpectWritingAndErasingRefused(const std::string& dosName, const std::string& hostPath,
                                           const std::string& bytes)
{
    SearchRec rec;
    ASSERT_TRUE(FindEntry(dosName, rec)) << dosName;
    ASSERT_EQ(HoldEntry(rec).code, 0) << dosName;
    for (uint8_t mode : {0x40, 0x41, 0x42}) {
        SetFileMode(TestHost(), mode);
        EXPECT_EQ(CheckHeldAccess(TestHost(), rec).code, 5) << dosName << ", mode " << int(mode);
    }
    SetFileMode(TestHost(), 0x42);
    EXPECT_EQ(EraseEntry(TestHost(), rec).code, 5) << dosName << ", erase";
    for (uint8_t access : {0x41, 0x42}) {
        int handle = -1;
        EXPECT_EQ(DosOpen(TestHost(), dosName, access, handle), 5) << dosName << ", access " << int(access);
    }
    TextRec text;
    AssignText(text, TestHost(), dosName);
    AppendOrCreateText(text);
    EXPECT_EQ(TakeTextResult(text), 5) << dosName << ", append";
    EXPECT_EQ(ReadFileBytes(hostPath), bytes) << dosName;
}
