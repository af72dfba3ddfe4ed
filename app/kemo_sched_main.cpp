// kemo-sched: compile, check and plan KEMO schedules.
#include <iostream>
#include <string>
#include <vector>

#include "app/kemo_sched_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kemo::sched_tool::run(args, std::cout, std::cerr);
}
