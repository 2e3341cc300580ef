#include "cli/serial_settings.h"

namespace tavro::cli {

line::SerialSettings SerialFrom(const LineSettings& settings) {
  line::SerialSettings serial;
  serial.baud = settings.baud;
  serial.data_bits = settings.data_bits & 0xFF;
  serial.stop_bits = (settings.stop_bits & 0xFF) == 0   ? line::StopBits::kOne
                     : (settings.stop_bits & 0xFF) == 1 ? line::StopBits::kOneAndHalf
                                                        : line::StopBits::kTwo;
  switch (settings.parity & 0xFF) {
    case 1:
      serial.parity = line::Parity::kOdd;
      break;
    case 2:
      serial.parity = line::Parity::kEven;
      break;
    case 3:
      serial.parity = line::Parity::kMark;
      break;
    case 4:
      serial.parity = line::Parity::kSpace;
      break;
    default:
      serial.parity = line::Parity::kNone;
      break;
  }
  return serial;
}

}  // namespace tavro::cli
