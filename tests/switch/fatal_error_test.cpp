// What the program's entry reports for an exception that ends a run: an
// EventError as it is, and any other exception as a fatal error of its own,
// so that no exception ends the program without a report.
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "events/error.hpp"
#include "switch/program.hpp"

namespace {

TEST(FatalErrorTest, EveryExceptionIsAFatalErrorWithItsReport) {
  const struct {
    std::string name;
    std::exception_ptr exception;
    std::string report;
    std::string reason;
  } cases[] = {
      {"an error of the library",
       std::make_exception_ptr(events::EventError(events::ErrorNumber::PathNotFound,
                                                  events::Place::EventFileName, 2, "/srv/x")),
       "Error 76 at pgm-ctr: 4", "No such file or directory"},
      {"running out of memory", std::make_exception_ptr(std::bad_alloc()), "Error 7 at pgm-ctr: 12",
       ""},
      {"any other exception", std::make_exception_ptr(std::length_error("basic_string::append")),
       "Error 57 at pgm-ctr: 12", "basic_string::append"},
      {"something that is not an exception", std::make_exception_ptr(42), "Error 57 at pgm-ctr: 12",
       "an unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const events::EventError error = eventswitch::FatalErrorOf(c.exception);
    EXPECT_EQ(eventswitch::FatalReportText(error), c.report);
    EXPECT_EQ(error.Reason(), c.reason);
  }
}

}  // namespace
