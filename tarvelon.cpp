// The program's entry. Until the roles and commands land, it tells its version.
#include <cstdio>
#include <string>

#include "quorvex/versao.hpp"

int main(int, char**) {
  std::string v(quorvex::versao::VERSAO);
  std::printf("Tarvelon %s\n", v.c_str());
  return 0;
}
