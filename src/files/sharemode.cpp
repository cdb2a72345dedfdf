// The file-open mode with which existing files are opened as record files.
#include "files/files.h"

namespace {
constexpr uint8_t denyNone = 0x40;
}

void SetShareMode(uint16_t accessCode)
{
    FileMode = static_cast<uint8_t>(accessCode | denyNone);
}
