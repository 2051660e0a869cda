#pragma once

namespace ambrel::twsim {

// The text of scenarios/demo.toml, built into the program so it runs without its source tree.
extern const char* const kDemoScenario;

}  // namespace ambrel::twsim
