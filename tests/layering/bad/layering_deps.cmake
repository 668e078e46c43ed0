set(MODULES "low;high;side")
set(DEPS_low "")
set(DEPS_high "md_low")
set(DEPS_side "")
