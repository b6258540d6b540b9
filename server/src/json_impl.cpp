// Boost.JSON compiled into the server itself, so every build (the fuzzing one included) sees
// its source with the same flags.
#include <boost/json/src.hpp>
