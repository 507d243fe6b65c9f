// The web console: static HTML, CSS and JavaScript modules built into the binary and served
// under /console/. The console is a client of the JSON API like any point-of-sale program;
// serving it needs no state, no access code and no database.
#pragma once

#include <cstddef>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ordalis {

// One file of the console folder, as embedded by the build (uConsoleFiles.cpp, generated).
struct TConsoleFile {
  const char* Path;  // relative to the console folder, "/" separated: "index.html", "js/app.js"
  const unsigned char* Data;
  std::size_t Size;
};
extern const TConsoleFile kConsoleFiles[];
extern const std::size_t kConsoleFileCount;

// The embedded file for a path below /console/ ("" is index.html); nullptr when none.
const TConsoleFile* FindConsoleFile(std::string_view path);

// Answers a GET of /console or anything below it and returns true. Every other request
// (another path, or any other method on a console path) is left to the API front end and
// gives false. Callable from any thread.
bool ServeConsole(const httplib::Request& req, httplib::Response& res);

}  // namespace ordalis
