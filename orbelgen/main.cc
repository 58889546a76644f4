// orbelgen: run by a web front-end's build before bundling. Reads the index file and
// either lists the files the generation reads (-dep) or writes the JavaScript modules
// that let page code call the orbel's RPCs through the app proxy.
#include <unistd.h>

#include <string>
#include <vector>

#include "orbelgen/flags.h"
#include "orbelgen/generator.h"

namespace {

// Every failure, a bad command line included, ends with this status: build tools tell
// a generator failure from a crash by it.
constexpr int kFailureStatus = 2;

int Fail(const std::string& text) {
  (void)orbelgen::FdWriter(STDERR_FILENO)(text);
  return kFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "orbelgen";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  orbelgen::ParsedCommandLine command_line = orbelgen::ParseCommandLine(program, args);
  if (!command_line.ok) return Fail(command_line.diagnostic);
  const orbelgen::Options& options = command_line.options;

  absl::StatusOr<std::unique_ptr<orbelgen::Generator>> generator =
      orbelgen::NewGenerator(options.index, options.rel);
  if (!generator.ok()) return Fail(std::string(generator.status().message()) + "\n");

  absl::Status status = options.dep ? (*generator)->ShowFileDeps(orbelgen::FdWriter(STDOUT_FILENO))
                                    : (*generator)->GenerateJS(options.out);
  if (!status.ok()) return Fail(std::string(status.message()) + "\n");
  return 0;
}
