// What every fuzz target shares: a scratch folder of its own to run in, standard output
// dropped, and the program's end turned into a jump back into the target, so that one
// process can run millions of inputs through code that may end the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Makes a fresh folder under the temporary folder, enters it, swaps the host calls that
// would print or take over signals, and starts the console on the plain renderer. Called
// once, from LLVMFuzzerInitialize.
void FuzzSetUp();
// The scratch folder as the host names it.
const std::string& FuzzFolder();

// Runs `body(context)`. Returns -1 when it came back by itself, or the exit code it handed
// to the program's end. The console is started again afterwards either way, and the
// current folder is put back to the scratch folder.
int RunCatchingExit(void (*body)(void* context), void* context);

// Writes `bytes` to the file `name` inside the scratch folder, replacing it.
void WriteScratchFile(const char* name, std::string_view bytes);
// Whether the host's current folder is the scratch folder.
bool InScratchFolder();

// A broken property: says which, then aborts so that libFuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* what);
inline void FuzzCheck(bool holds, const char* what)
{
    if (!holds) FuzzFail(what);
}
