// The file-open mode by which a move judges its source, as DOS would open it.
#include "files/files.h"

namespace {
constexpr uint8_t denyNone = 0x40;
}

void SetShareMode(HostRecord& host, uint16_t accessCode)
{
    SetFileMode(host, static_cast<uint8_t>(accessCode | denyNone));
}
