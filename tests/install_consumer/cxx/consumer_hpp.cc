// Built against an installed vel_util with no standard asked for here: the
// one vel_util.hpp needs comes with the vel_util::vel_util target.
#include <stdio.h>
#include <vel_util/vel_util.hpp>

int main() {
  vel::String text;
  if (string_append(text.get(), "consumer") != nullptr)
    return 1;
  if (text.view() != "consumer")
    return 1;
  printf("C++ consumer ok\n");
  return 0;
}
