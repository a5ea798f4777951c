// The version is set once, by the build's project version: the library's exported version
// number and string, the generated header and each program's --version must all say it.
//   velmora_version_test [PROGRAM...]

#include <cmath>
#include <cstdio>
#include <string>

#include <velmora/velmora.hpp>
#include <velmora/version.hpp>

namespace {

// Counts every failed expectation; main returns 1 if any failed.
int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "version_test: %s\n", what.c_str());
        ++failures;
    }
}

// Reads the command's output up to the first newline or end of output. If popen fails, the result
// is empty, so the comparison with the expected line then fails.
std::string firstLineOf(const std::string& command) {
    std::string line;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        for (int c; (c = std::fgetc(out)) != EOF && c != '\n';) line += static_cast<char>(c);
        ::pclose(out);
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // For example, major 1 and minor 4 give 1.4.
    const double number = VELMORA_VERSION_MAJOR + VELMORA_VERSION_MINOR / 10.0;
    expect(std::fabs(VelmoraVersionNumber - number) < 1e-9,
           "VelmoraVersionNumber is " + std::to_string(VelmoraVersionNumber) + ", the project version " +
               VELMORA_VERSION_STRING);
    const std::string text(reinterpret_cast<const char*>(VelmoraVersionString));
    expect(text.find("velmora-" + std::to_string(VELMORA_VERSION_MAJOR)) != std::string::npos,
           "VelmoraVersionString '" + text + "' does not name major version " +
               std::to_string(VELMORA_VERSION_MAJOR));
    for (int i = 1; i < argc; ++i) {
        const std::string program = argv[i];
        // The single quotes let a path containing spaces reach the shell as one word.
        const std::string line = firstLineOf("'" + program + "' --version");
        // When the path has no '/', rfind returns npos, and npos + 1 wraps to 0, so the whole
        // argument is used as the name.
        const std::string name = program.substr(program.rfind('/') + 1);
        // Adjacent literals join, so for ./bin/tool the expected first line is "tool " followed by
        // the version string.
        expect(line == name + " " VELMORA_VERSION_STRING,
               program + " --version says '" + line + "', not '" + name + " " VELMORA_VERSION_STRING "'");
    }
    return failures == 0 ? 0 : 1;
}
