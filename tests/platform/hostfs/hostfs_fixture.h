// What the file-service tests share: the file-open mode put back after a test, a disk
// that is full, and the check that a file the program must take as read-only refuses
// every write and erase.
#pragma once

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

struct FileModeGuard {
    uint8_t saved = FileMode;
    ~FileModeGuard() { FileMode = saved; }
};

// Every way of writing to or erasing the file by its DOS name is refused with 5, root or
// not, and the host file keeps `bytes`. Leaves FileMode as it found it.
inline void ExpectWritingAndErasingRefused(const std::string& dosName, const std::string& hostPath,
                                           const std::string& bytes)
{
    FileModeGuard guard;
    TakeIoResult();
    RecordFile file;
    AssignFile(file, dosName);
    for (uint8_t mode : {0x41, 0x42}) {
        FileMode = mode;
        ResetFile(file, 1);
        EXPECT_EQ(TakeIoResult(), 5) << dosName << ", mode " << int(mode);
        EXPECT_FALSE(file.isOpen) << dosName;
    }
    RewriteFile(file, 1);
    EXPECT_EQ(TakeIoResult(), 5) << dosName << ", create";
    EraseFile(file);
    EXPECT_EQ(TakeIoResult(), 5) << dosName << ", erase";
    for (uint8_t access : {0x41, 0x42}) {
        int handle = -1;
        EXPECT_EQ(DosOpen(dosName, access, handle), 5) << dosName << ", access " << int(access);
    }
    int handle = -1;
    EXPECT_EQ(DosCreate(dosName, handle), 5) << dosName << ", DOS create";
    TextRec text;
    AssignText(text, dosName);
    AppendText(text);
    EXPECT_EQ(TakeIoResult(), 5) << dosName << ", append";
    RewriteText(text);
    EXPECT_EQ(TakeIoResult(), 5) << dosName << ", rewrite";
    EXPECT_EQ(ReadFileBytes(hostPath), bytes) << dosName;
}
