#include "protocols/iec104/client.hpp"
