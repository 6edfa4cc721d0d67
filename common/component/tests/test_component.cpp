// A protection component for the tests: the shared task behaviour with an
// empty start and stop sequence. NORVA_TEST_COMPONENT_SETUP makes its set-up
// fail with that status.
#include <cstdlib>

#include "component/component_task.h"

namespace {

class TestTask : public component::framework::ComponentTask {
 public:
  TestTask() : ComponentTask("CTestTask", component::support::ComponentLogger("testcomp"), SetupStatus()) {}

 protected:
  std::int32_t OnStart(const component::framework::MissionCopy& mission) override {
    if (!mission.scanner() || mission.scanner()->CheckEngine() != 0) return ADTASK::SCAN_ERR_ENGINE_NOT_READY;
    return mission.scanner()->TakeTrustedLists(mission.parameters() ? mission.parameters()->trusted.get() : nullptr);
  }
  std::int32_t OnRestart(const component::framework::MissionCopy&) override { return ADTASK::SCAN_ERR_OK; }
  void OnStop() override {}

 private:
  static std::int32_t SetupStatus() {
    const char* status = std::getenv("NORVA_TEST_COMPONENT_SETUP");
    return status ? std::atoi(status) : 0;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int QueryTaskInterface(ADTASK::IScanTask** out) {
  return component::framework::QueryTaskInterfaceOf<TestTask>(out, component::support::ComponentLogger("testcomp"),
                                                             "TESTCOMP:QueryTaskInterface ");
}
