// The instance lifecycle: ColdStart, WarmStart, EndKov, CloseCom, ReOpenCom
// and ChangeKovParams. They are the only code that writes the instance's
// time-out, port and port configuration.
#include <cstring>

#include "entry/commands.h"
#include "instance/init_file.h"
#include "serial/serial.h"

namespace tavro {
namespace {

// DTR on, RTS on: the line control of every port the driver opens. No
// command stores a line control, so a reopen uses this one too rather than
// whatever the host's block holds in config.line_control.
constexpr LineControl kLineControl = KOV_DTR_ON | KOV_RTS_ON;

// A port-name field holds at most 11 characters and its terminator. A field
// without a terminator is refused: it is never read past its end, and never
// cut into the name of some other device.
bool FitsNameField(const char (&name)[KOV_PORT_NAME_SIZE]) {
  return std::memchr(name, '\0', KOV_PORT_NAME_SIZE) != nullptr;
}

// Exactly "NULLDEV" or "NUL", case-sensitive: the instance runs without a line.
bool IsNoCommunication(const char (&name)[KOV_PORT_NAME_SIZE]) {
  return std::strncmp(name, "NULLDEV", KOV_PORT_NAME_SIZE) == 0 || std::strncmp(name, "NUL", KOV_PORT_NAME_SIZE) == 0;
}

// A name field as text that ends within its 12 bytes, for log lines.
struct PrintableName {
  char text[KOV_PORT_NAME_SIZE + 1];
  explicit PrintableName(const char (&name)[KOV_PORT_NAME_SIZE]) {
    std::memcpy(text, name, KOV_PORT_NAME_SIZE);
    text[KOV_PORT_NAME_SIZE] = '\0';
  }
};

// Opens the stored configuration with the driver's line control and gives
// the new port the instance's time-out. False when the open failed.
bool OpenStoredPort(DriverInstance& instance) {
  PortConfig config = instance.config;
  config.line_control = kLineControl;
  const KovPort port = serial::OpenCom(config);
  if (!serial::IsOpen(port)) return false;
  instance.port = port;
  serial::SetReadTimeout(instance.port, instance.timeout);
  return true;
}

}  // namespace

int32_t ColdStart(KovRequest& request) {
  DriverInstance& instance = *request.instance;
  const auto& params = *static_cast<const ColdStartParams*>(request.params);
  ended.store(0, std::memory_order_relaxed);
  // One fixed text per build, date and time inside: a host that keys on the
  // format sees the whole line there, with nothing to convert.
  err(KOV_LOG_DETAIL, "TAVRO> version compiled on " __DATE__ " at time " __TIME__);
  // A handle an earlier ColdStart left here is forgotten, not closed: before
  // the first start the block holds whatever the host put there.
  instance.timeout = params.timeout;
  instance.port = serial::kNoPort;
  instance::ReadInitFile(request);

  if (params.use_port != 0) {
    if (IsNoCommunication(params.port_name)) {
      err(KOV_LOG_DETAIL, "TAVRO> ColdStart() NULLDEV => no communication");
    } else {
      KovPort port = serial::kNoPort;
      if (FitsNameField(params.port_name)) {
        PortConfig config{};
        std::memcpy(config.name, params.port_name, KOV_PORT_NAME_SIZE);
        config.settings = params.settings;
        config.line_control = kLineControl;
        port = serial::OpenCom(config);
      }
      if (!serial::IsOpen(port)) {
        err(KOV_LOG_DETAIL, "TAVRO> ColdStart() unable to open %s port", PrintableName(params.port_name).text);
        return KOV_RESULT_REFUSED;
      }
      err(KOV_LOG_DETAIL, "TAVRO> ColdStart() port %s opened, file handle %u", params.port_name,
          serial::HandleNumber(port));
      instance.port = port;
      serial::SetReadTimeout(instance.port, params.timeout);
    }
    std::memcpy(instance.config.name, params.port_name, KOV_PORT_NAME_SIZE);
    instance.config.settings = params.settings;
  }
  err(KOV_LOG_DETAIL, "TAVRO> ColdStart() exited, 0");
  return KOV_RESULT_OK;
}

int32_t WarmStart(KovRequest& request) {
  DriverInstance& instance = *request.instance;
  if (serial::IsOpen(instance.port)) serial::PurgeInput(instance.port);
  err(KOV_LOG_DETAIL, "TAVRO> WarmStart() exited, 0");
  return KOV_RESULT_OK;
}

int32_t CloseCom(KovRequest& request) {
  DriverInstance& instance = *request.instance;
  if (serial::IsOpen(instance.port)) {
    if (serial::ClosePort(instance.port) != serial::kOk) {
      // The handle stays, so that the host can try again.
      err(KOV_LOG_DETAIL, "TAVRO> CloseCom() exited 2");
      return KOV_RESULT_FAILED;
    }
    instance.port = serial::kNoPort;
  }
  err(KOV_LOG_DETAIL, "TAVRO> CloseCom() exited 0");
  return KOV_RESULT_OK;
}

int32_t EndKov(KovRequest& request) {
  ended.store(1, std::memory_order_relaxed);
  const int32_t result = CloseCom(request);
  err(KOV_LOG_DETAIL, "TAVRO> EndKov() exited, %d", result);
  return result;
}

// An open line is closed first: the device is opened exclusively, so opening
// it again beside the old handle could only fail, or leave two handles.
int32_t ReOpenCom(KovRequest& request) {
  DriverInstance& instance = *request.instance;
  if (serial::IsOpen(instance.port) && CloseCom(request) != KOV_RESULT_OK) {
    err(KOV_LOG_OUTCOME, "TAVRO> ReOpenCom() exited 2");
    return KOV_RESULT_FAILED;
  }
  if (IsNoCommunication(instance.config.name)) {
    err(KOV_LOG_DETAIL, "TAVRO> ReOpenCom() NULLDEV => no communications");
  } else if (!FitsNameField(instance.config.name) || !OpenStoredPort(instance)) {
    err(KOV_LOG_OUTCOME, "TAVRO> ReOpenCom() exited 2");
    return KOV_RESULT_FAILED;
  }
  err(KOV_LOG_DETAIL, "TAVRO> ReOpenCom() exited 0");
  return KOV_RESULT_OK;
}

// New settings and a new time-out reach the line only through an open, so an
// open line is always closed first, whether or not the name changed. A name
// that does not fit its field, or a line that will not close, leaves the
// instance as it was.
int32_t ChangeKovParams(KovRequest& request) {
  DriverInstance& instance = *request.instance;
  const auto& params = *static_cast<const ChangeParams*>(request.params);
  if (!FitsNameField(params.port_name) || (serial::IsOpen(instance.port) && CloseCom(request) != KOV_RESULT_OK)) {
    err(KOV_LOG_DETAIL, "TAVRO> ChangeKovParams() exited 2");
    return KOV_RESULT_FAILED;
  }
  if (params.timeout != 0 && params.timeout != -1) instance.timeout = params.timeout;
  std::memcpy(instance.config.name, params.port_name, KOV_PORT_NAME_SIZE);
  if (params.settings.baud != 0) instance.config.settings = params.settings;

  if (IsNoCommunication(instance.config.name)) {
    err(KOV_LOG_DETAIL, "TAVRO> ChangeKovParams() NULLDEV => no communications");
    return KOV_RESULT_OK;
  }
  if (!OpenStoredPort(instance)) {
    err(KOV_LOG_DETAIL, "TAVRO> ChangeKovParams() exited 2");
    return KOV_RESULT_FAILED;
  }
  return KOV_RESULT_OK;
}

}  // namespace tavro
