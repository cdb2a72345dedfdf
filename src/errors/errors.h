// The I/O error reporter: one-line English messages for result codes, and the result
// word the whole program tests after its file operations.
#pragma once

#include <cstdint>

#include "util/util.h"

// The code most recently taken from the file layer's pending result; 0 is success.
extern uint16_t LastIoResult;

// Messages for the file layer's result codes; the name is shown upper-cased.
void ReportIoError(Text name, uint16_t code);
// Messages for the codes of the DOS attribute service.
void ReportDosError(Text name, uint16_t code);
// Takes the pending result into LastIoResult, reports it when asked, and returns it.
uint16_t CheckIo(Text name, bool report);
