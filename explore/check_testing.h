// A seam of the exhaustive search for tests: how it starts its threads, so
// that a test can make the system refuse one.
#ifndef EXPLORE_CHECK_TESTING_H_
#define EXPLORE_CHECK_TESTING_H_

#include <functional>
#include <thread>

namespace explore::internal {

// Starts a search thread running f; may throw std::system_error as the
// std::thread constructor does. Process-wide; a test that replaces it puts
// the default back before another search runs.
extern std::function<std::thread(std::function<void()>)> StartThread;

}  // namespace explore::internal

#endif  // EXPLORE_CHECK_TESTING_H_
