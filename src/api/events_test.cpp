#include "api/runtime_fixture.hpp"
