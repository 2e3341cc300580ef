/*
 * Turns the driver's line codes into the host library's serial settings, keeping each code's low
 * byte and falling back to fixed choices for stop or parity codes it does not know.
 */
#include "cli/serial_settings.h"

namespace tavro::cli {

host::SerialSettings HostSettings(const LineSettings& settings) {
  host::SerialSettings serial;
  serial.baud = settings.baud;
  serial.data_bits = settings.data_bits & 0xFF;
  const int stop = settings.stop_bits & 0xFF;
  serial.stop_bits = stop == 0 ? host::StopBits::kOne : stop == 1 ? host::StopBits::kOneAndHalf : host::StopBits::kTwo;
  const int parity = settings.parity & 0xFF;
  serial.parity = parity <= 4 ? static_cast<host::Parity>(parity) : host::Parity::kNone;
  return serial;
}

}  // namespace tavro::cli
