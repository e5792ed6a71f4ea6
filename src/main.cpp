#include "utils/log.hpp"

int main() { return 0; }
