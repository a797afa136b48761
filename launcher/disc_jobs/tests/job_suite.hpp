#pragma once
// The disc jobs' suite (CHD to ISO, ISO patch): the shared images, a work folder of the test's own, a disk
// with room to spare and the recorder of the job's events.
#include <filesystem>

#include "common/testing/testing.hpp"
#include "launcher/disc_jobs/tests/disc_fixtures.hpp"
#include "platform/fake/fakes.hpp"

namespace disc_fixtures {

template <class Data>
class JobSuite : public ImageSuite<Data> {
 protected:
  void prepare() override {
    space.bytes = std::uint64_t{1} << 40;
    fs::create_directories(work);
  }

  ts::TempDir tmp;
  fs::path work = tmp / "work";
  platform::fake::FakeDiskSpace space;
  JobRecorder jobs;
  EventLog& events = jobs.events;
};

}  // namespace disc_fixtures
