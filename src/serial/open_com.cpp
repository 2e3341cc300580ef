// OpenCom: the serial layer's open with its one log line, the same on every
// platform (and for the scripted line of the tests).
#include <cstring>

#include "serial/serial.h"

namespace tavro::serial {

KovPort OpenCom(const PortConfig& config) {
  // The host's name field need not carry its terminator.
  char name[KOV_PORT_NAME_SIZE + 1];
  std::memcpy(name, config.name, KOV_PORT_NAME_SIZE);
  name[KOV_PORT_NAME_SIZE] = '\0';
  KovPort port = kNoPort;
  if (OpenPort(name, config.settings, config.line_control, port) != kOk) {
    err(KOV_LOG_OUTCOME, "TAVRO> OpenCom() exited with error");
    return kNoPort;
  }
  err(KOV_LOG_DETAIL, "TAVRO> OpenCom() exited OK, file handle %u", HandleNumber(port));
  return port;
}

}  // namespace tavro::serial
