// The status byte of a reply (the header's `ret`) and the program error
// codes it stands for. The byte carries five failures of the message layer;
// every other failure goes out as 1 and reads back as "network unknown
// error", so the original code is known only to the sender's log. Status 5
// (the server had no room for the request now; it was not handled) is
// newer than the rest: a peer that predates it reads -11840.
//
//   0 success   1 -11840   2 -11801   3 -11836   4 -11834   5 -12524
//   6..255 -11840
#pragma once

#include <cstdint>

namespace zelbo::tolm::network {

// The program error code of a received status byte.
int InnerToExt(uint8_t status);
// The status byte (0..5) to send for a program error code of either sign.
int ExtToInner(int code);

}  // namespace zelbo::tolm::network
