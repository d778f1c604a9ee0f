#include "protocols/sequence/script_apart.hpp"

int main() { return tarveloquin::protocols::sequence::ScriptEngineMain(); }
