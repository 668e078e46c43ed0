#include "low/low.hpp"  // below, but not a declared dependency: must be reported
