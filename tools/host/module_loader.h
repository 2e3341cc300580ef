// The loader is part of the public interface (tavro::host::Module).
#pragma once

#include <tavro/host.hpp>
