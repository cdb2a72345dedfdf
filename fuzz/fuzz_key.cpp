// The key decoder over any bytes: it always makes progress once no more input can come,
// never claims more than it was given, never turns a sequence into ESC, and decodes a key
// the same whether or not more bytes stand behind it.
#include "harness.h"

#include "platform/console/console.h"

namespace {

bool SameKey(const KeyEvent& a, const KeyEvent& b)
{
    return a.isKey == b.isKey && a.scanCode == b.scanCode && a.character == b.character;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::size_t at = 0;
    while (at < size) {
        const unsigned char* bytes = data + at;
        const std::size_t left = size - at;
        KeyEvent last;
        const std::size_t used = DecodeKey(bytes, left, false, last);
        FuzzCheck(used >= 1 && used <= left, "no progress at the end of the input");
        if (last.isKey && last.character == 0x1B) FuzzCheck(bytes[0] == 0x1B, "ESC made of other bytes");
        if (last.isKey && last.character == 0x1B && used > 1)
            FuzzCheck(used == left, "a whole sequence read as ESC");

        KeyEvent whole;
        const std::size_t wholeUsed = DecodeKey(bytes, left, true, whole);
        FuzzCheck(wholeUsed <= left, "claims bytes it was not given");
        if (wholeUsed > 0) FuzzCheck(wholeUsed == used && SameKey(whole, last), "more to come changed a key");

        // A key complete in a prefix is the same key with the rest behind it.
        for (std::size_t k = 1; k <= left && k <= 12; ++k) {
            KeyEvent early;
            const std::size_t earlyUsed = DecodeKey(bytes, k, true, early);
            FuzzCheck(earlyUsed <= k, "claims bytes of a prefix it was not given");
            if (earlyUsed == 0) continue;
            FuzzCheck(earlyUsed == wholeUsed && SameKey(early, whole), "a key changed as more bytes came");
            break;
        }
        at += used;
    }
    return 0;
}
