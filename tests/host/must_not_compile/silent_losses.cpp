// Calls on the host library that would lose something without a word. Each
// is compiled twice by CTest: as written, which must compile, and with
// TAVRO_LOSS set to one of the cases, which must not.
#include <tavro/host.hpp>

#include <cstdint>

void Use(tavro::host::Line& line) {
#if TAVRO_LOSS == 1  // a float written to an integer operand would be cut to 21
  (void)line.Write("MW60", 21.5);
#elif TAVRO_LOSS == 2  // a 64-bit integer would be cut to 32 bits
  (void)line.Write("MW60", int64_t{1} << 32);
#elif TAVRO_LOSS == 3  // an unsigned 32-bit value would wrap to a negative one
  (void)line.Write("MW60", 4294967295u);
#elif TAVRO_LOSS == 4  // a failure dropped
  line.Close();
#elif TAVRO_LOSS == 5  // a failed read's value dropped
  line.Read("MW1");
#else
  (void)line.Write("MW60", 21);
  (void)line.Write("MW60", uint16_t{65535});
  (void)line.Write(tavro::host::Point{"MW60", tavro::host::Type::kFloat}, 21.5);
  if (const tavro::host::Status closed = line.Close(); !closed) return;
  (void)line.Read("MW1").value_or(0);
#endif
}
