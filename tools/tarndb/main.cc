// tarndb: the operator's tool for the database file (see tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/tarndb/tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::tool::Run(args, std::cin, std::cout, std::cerr);
}
