// The robot kit's and the data kit's request channels against a simulated
// control box: packing as the box sees it, reply checks, refusals and the
// edge cases the box can be made to produce.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "robot/constants.h"
#include "robot/services/zul_client.h"
#include "robot/wire.h"
#include "robot_test_util.h"
#include "sim/sim_robot.h"

namespace oxbrin {
namespace {

using sim::ReplyRule;

// Cases script the simulated box's next reply, make a request through the client's channels, and
// check the returned code, the output argument and the request as the box logged it. One box and
// one client serve the whole suite, because connecting is done once in SetUpTestSuite. SetUp
// clears only the reply rules and the request log between cases, so a case that changes other box
// state which later cases rely on has to put it back, as the version case does.
class Channels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The box comes up before the client, since Init connects to it by the serial number it was
    // given.
    sim_ = new sim::SimRobot(test::UniqueSerial("Tolva10"));
    // A lite client opens only the request channels and the real-time states.
    client_ = new zul_impl::ZULClient(test::kLoopback, false);
    client_->Init(sim_->serial_number(), /*lite=*/true);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the client goes while the box it talks to still exists.
    delete client_;
    delete sim_;
  }
  void SetUp() override {
    // Rules set without a count, as in the device parameter case, answer request after request.
    // Left in place they would also answer the cases that follow.
    sim_->ClearReplyRules();
    // Request counts and indices in the cases are absolute, so each case must start from an empty
    // log.
    sim_->ClearRequestLog();
  }
  static zul_impl::OperationsRPC& ops() { return client_->operations_rpc(); }
  static zul_impl::JEXDataRpc& jex() { return client_->jex_data_rpc(); }
  static int32_t Ok() { return kGeneralOK; }
  static int32_t Fail() { return kGeneralFault; }

  // Static because gtest builds a new fixture object for every case. Both objects are owned by the
  // suite: made in SetUpTestSuite, deleted in TearDownTestSuite.
  static sim::SimRobot* sim_;
  static zul_impl::ZULClient* client_;
};

sim::SimRobot* Channels::sim_ = nullptr;
zul_impl::ZULClient* Channels::client_ = nullptr;

TEST_F(Channels, ServerVersionAndStringLists) {
  std::string version;
  ASSERT_EQ(ops().RequestServerVersion(version).value, Ok());
  EXPECT_EQ(version, "v1.9");
  // Changing the version between two calls shows that the client asks the box each time and does
  // not hand back an earlier answer.
  sim_->SetVersion("v2.0");
  ASSERT_EQ(ops().RequestServerVersion(version).value, Ok());
  EXPECT_EQ(version, "v2.0");
  sim_->SetVersion("v1.9");
  // A version reply without any text is a failure, not a read past the list.
  sim_->SetReplyRule(wire::proc::kServerVersion, ReplyRule::Corrupt(1));
  // A marker value: if the refused reply wrote anything to the output, even an empty text, the
  // comparison below would show it.
  version = "kept";
  EXPECT_EQ(ops().RequestServerVersion(version).value, Fail());
  EXPECT_EQ(version, "kept");

  sim_->SetPlans({"plan-a", "plan-b"});
  // The old entry must be gone afterwards: a good reply replaces the list and does not append to
  // it.
  std::vector<std::string> plans{"old"};
  ASSERT_EQ(ops().RequestStringList(wire::proc::kPlanList, plans).value, Ok());
  EXPECT_EQ(plans, (std::vector<std::string>{"plan-a", "plan-b"}));
}

TEST_F(Channels, SecondInitIsRefused) {
  // The refusal must not disturb the running connection, which is why an ordinary request follows
  // it.
  EXPECT_THROW(client_->Init(sim_->serial_number(), true), std::logic_error);
  std::string version;
  EXPECT_EQ(ops().RequestServerVersion(version).value, Ok());
}

TEST_F(Channels, UnsuccessfulOrForeignRepliesFailAfterOneRequest) {
  for (ReplyRule rule : {ReplyRule::WrongId(1), ReplyRule::Fail(1)}) {
    // Cleared on each pass, so that the count of 1 below covers this rule's request alone.
    sim_->ClearRequestLog();
    sim_->SetReplyRule(wire::proc::kServerVersion, rule);
    std::string version = "kept";
    EXPECT_EQ(ops().RequestServerVersion(version).value, Fail());
    EXPECT_EQ(version, "kept");
    EXPECT_EQ(sim_->request_count(wire::proc::kServerVersion), 1u)
        << "a refused reply must not be retried";
  }
  // The rules are used up: the channel works again.
  std::string version;
  EXPECT_EQ(ops().RequestServerVersion(version).value, Ok());
}

TEST_F(Channels, GeneralCallAndModeSwitchPacking) {
  // Only index 3 of the 18 values is set, so a list shifted by one place on its way would fail the
  // check on the box's outputs.
  std::vector<int> outputs(18, 0);
  outputs[3] = 1;
  ASSERT_EQ(ops().GeneralCall(wire::proc::kDigitalOutputs, "", outputs, {}, {}).value, Ok());
  EXPECT_EQ(sim_->snapshot().digital_outputs[3], 1);
  // This sets the variable in the box directly, not through a request, so it adds nothing to the
  // log: the three entries checked below are the two general calls and the mode switch.
  sim_->SetGlobalVariable("speed", "1");
  ASSERT_EQ(ops().GeneralCall(wire::proc::kSetGlobalVariables, "speed = 2", {}, {}, {}).value,
            Ok());
  EXPECT_EQ(sim_->global_variables().at("speed"), "2");
  ASSERT_EQ(ops().SwitchCtrlMode(nyr::ExtCtrlMode::IDLE).value, Ok());
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id, wire::proc::kDigitalOutputs);
  EXPECT_EQ(requests[0].ints, std::vector<int32_t>(outputs.begin(), outputs.end()));
  EXPECT_TRUE(requests[0].floats.empty());
  EXPECT_TRUE(requests[0].strings.empty());
  EXPECT_EQ(requests[1].id, wire::proc::kSetGlobalVariables);
  // The second argument of GeneralCall travels as the long string, apart from the ints, floats and
  // strings containers.
  EXPECT_EQ(requests[1].long_string, "speed = 2");
  EXPECT_EQ(requests[2].id, wire::proc::kSwitchMode);
  EXPECT_EQ(requests[2].ints, (std::vector<int32_t>{1}));
}

TEST_F(Channels, LongTextThatCannotTravelWholeIsRefusedAndNothingSent) {
  std::vector<uint8_t> bytes;
  // The explicit length 11 (5 + the null + 5) keeps the null and what follows in the string. Built
  // from the literal alone it would end after "x = 1", and there would be nothing to refuse.
  EXPECT_THROW(ops().GeneralCall(wire::proc::kSetGlobalVariables, std::string("x = 1\0y = 2", 11),
                                 {}, {}, {}),
               std::invalid_argument);
  // One character over the limit, the smallest length that must be refused. The exception type
  // differs from the embedded null's, so callers can tell the two apart.
  EXPECT_THROW(ops().GeneralCall(wire::proc::kSetGlobalVariables,
                                 std::string(zul::kLongStringArgMax + 1, 'x'), {}, {}, {}),
               std::length_error);
  EXPECT_THROW(
      ops().RequestFile(wire::proc::kFile, std::string(zul::kLongStringArgMax + 1, 'u'), bytes),
      std::length_error);
  EXPECT_THROW(ops().SendFile(99, "f", 0, std::vector<uint8_t>(zul::kRawBytesArgMax + 1)),
               std::length_error);
  // The checks have to run before anything is written: an empty log shows that not even a
  // shortened request reached the box.
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(Channels, FileRequestChecksNameAndChecksum) {
  const std::string name = sim_->serial_number() + ".urdf";
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ops().RequestFile(wire::proc::kFile, name, bytes).value, Ok());
  ASSERT_FALSE(sim_->description().urdf.empty());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), sim_->description().urdf);
  EXPECT_EQ(sim_->requests().back().long_string, name);

  const std::vector<uint8_t> kept{1, 2, 3};
  // Refused replies must leave the caller's bytes alone, so the output may be assigned only after
  // both name and checksum have been checked.
  bytes = kept;
  sim_->SetReplyRule(wire::proc::kFile, ReplyRule::Corrupt(1));  // CRC off by one
  EXPECT_EQ(ops().RequestFile(wire::proc::kFile, name, bytes).value, Fail());
  EXPECT_EQ(bytes, kept);
  // Only the name in the reply is changed here, so it is the name check that has to refuse it.
  // Without that check the bytes of another file could be taken for the one asked for.
  sim_->SetReplyRule(
      wire::proc::kFile,
      ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) { r.string_container({"other.urdf"}); }, 1));
  EXPECT_EQ(ops().RequestFile(wire::proc::kFile, name, bytes).value, Fail());
  EXPECT_EQ(bytes, kept);
  // One good request and two refused ones: a bad checksum or name does not lead to a second try
  // either.
  EXPECT_EQ(sim_->request_count(wire::proc::kFile), 3u);
}

TEST_F(Channels, ToolParamsOfTheToolInUseOrANamedTool) {
  sim::SimTool tool;
  tool.name = "Gripper";
  tool.mass = 1.25;
  tool.CoM = {0.01, 0.02, 0.05};
  tool.inertia = {0.001, 0.002, 0.003, 0, 0, 0};
  // Position first, then a quaternion with w leading, so the 1 at index 3 is the identity
  // rotation.
  tool.tcp_location = {0, 0, 0.12, 1, 0, 0, 0};
  sim_->AddNamedTool(tool);
  std::string name;
  zul::ToolParams params;
  ASSERT_EQ(ops().RequestToolParams("Gripper", name, params).value, Ok());
  EXPECT_EQ(name, "Gripper");
  // Compared with float tolerance because the values cross the wire as floats: 0.05 does not come
  // back as the same double.
  EXPECT_FLOAT_EQ(params.mass, 1.25);
  EXPECT_FLOAT_EQ(params.CoM[2], 0.05);
  EXPECT_FLOAT_EQ(params.inertia[1], 0.002);
  EXPECT_FLOAT_EQ(params.tcp_location[2], 0.12);
  EXPECT_FLOAT_EQ(params.tcp_location[3], 1.0);
  // With no name given the channel uses another procedure, kToolInUse, instead of sending
  // kNamedTool with an empty name.
  ASSERT_EQ(ops().RequestToolParams("", name, params).value, Ok());
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, wire::proc::kNamedTool);
  EXPECT_EQ(requests[0].tool_name, "Gripper");
  EXPECT_EQ(requests[1].id, wire::proc::kToolInUse);
  EXPECT_EQ(requests[1].tool_name, "");
}

TEST_F(Channels, PayloadCalibrationLeavesTheTcpAlone) {
  sim_->SetReplyRule(wire::proc::kPayloadCaliResult,
                     ReplyRule::Edit([](zul_msgs::msg::RPCReply& r) {
                       r.success(true);
                       r.procedure_id(wire::proc::kPayloadCaliResult);
                       r.tool_params().mass(2.5f);
                       r.tool_params().CoM({0.1f, 0.2f, 0.3f});
                       // Nines are easy to spot: if the client copied the whole tool from the
                       // reply, they would replace the caller's TCP set below.
                       r.tool_params().tcp_location({9, 9, 9, 9, 9, 9, 9});
                     }));
  zul::ToolParams params;
  params.tcp_location = {0, 0, 0.2, 1, 0, 0, 0};
  ASSERT_EQ(ops().RequestToolPayloadCaliResult(params).value, Ok());
  EXPECT_FLOAT_EQ(params.mass, 2.5);
  EXPECT_FLOAT_EQ(params.CoM[1], 0.2);
  // Exact comparison is right here, as these doubles must never have passed through the reply's
  // floats.
  EXPECT_EQ(params.tcp_location, (std::array<double, 7>{0, 0, 0.2, 1, 0, 0, 0}));
}

// Makes the box answer procedure `id` successfully with `fill`'s containers.
ReplyRule Answer(uint16_t id, std::function<void(zul_msgs::msg::RPCReply&)> fill, int count = -1) {
  // The id and the callback are captured by value because the rule runs later, when this function
  // has already returned.
  return ReplyRule::Edit(
      [id, fill](zul_msgs::msg::RPCReply& r) {
        // Starting from a blank reply drops whatever the box had filled in, so the client sees
        // just the containers that `fill` sets.
        r = zul_msgs::msg::RPCReply();
        r.success(true);
        r.procedure_id(id);
        fill(r);
      },
      count);
}

TEST_F(Channels, WorkCoordPoseNeedsExactlySevenFloats) {
  std::array<double, 7> pose{};
  // One too few and one too many: a check for "at least seven" would let the second through.
  for (std::size_t n : {6u, 8u}) {
    sim_->SetReplyRule(wire::proc::kWorkCoordPose,
                       Answer(
                           wire::proc::kWorkCoordPose,
                           [n](auto& r) { r.float_container(std::vector<float>(n, 1.f)); }, 1));
    EXPECT_EQ(ops().RequestWorkCoordPose("wc1", pose).value, Fail()) << n;
    // The pose must still be all zeros: a reply of the wrong size is not copied even in part.
    EXPECT_EQ(pose, (std::array<double, 7>{}));
  }
  sim_->SetReplyRule(wire::proc::kWorkCoordPose, Answer(
                                                     wire::proc::kWorkCoordPose,
                                                     [](auto& r) {
                                                       r.float_container({1, 2, 3, 1, 0, 0, 0});
                                                     },
                                                     1));
  ASSERT_EQ(ops().RequestWorkCoordPose("wc1", pose).value, Ok());
  // Whole numbers this small are exact in float, so the doubles can be compared for equality.
  EXPECT_EQ(pose, (std::array<double, 7>{1, 2, 3, 1, 0, 0, 0}));
  EXPECT_EQ(sim_->requests().back().strings, (std::vector<std::string>{"wc1"}));
}

TEST_F(Channels, DeviceStatusNeedsTwoInts) {
  std::pair<bool, bool> status{false, false};
  sim_->SetReplyRule(wire::proc::kDeviceStatus,
                     Answer(
                         wire::proc::kDeviceStatus, [](auto& r) { r.int_container({1}); }, 1));
  EXPECT_EQ(ops().RequestDeviceStatus("dev", status).value, Fail());
  sim_->SetReplyRule(wire::proc::kDeviceStatus, Answer(
                                                    wire::proc::kDeviceStatus,
                                                    [](auto& r) {
                                                      // Two different values, so that swapping first and
                                                      // second would be noticed.
                                                      r.int_container({1, 0});
                                                    },
                                                    1));
  ASSERT_EQ(ops().RequestDeviceStatus("dev", status).value, Ok());
  EXPECT_TRUE(status.first);
  EXPECT_FALSE(status.second);
}

TEST_F(Channels, DeviceParamsTypedByTheirFirstContainer) {
  sim_->SetReplyRule(wire::proc::kDeviceParamNames,
                     Answer(wire::proc::kDeviceParamNames, [](auto& r) {
                       // The client asks for each listed name in turn, and the replies below are
                       // matched by order. The list includes a name whose request fails and one
                       // that appears twice.
                       r.string_container({"i", "f", "fs", "s", "ss", "bad", "i"});
                     }));
  // Counts the value replies given so far. It is shared with the rule's copies so that the test
  // can set it back for the second half, and atomic because the box may answer on another thread.
  auto step = std::make_shared<std::atomic<int>>(0);
  sim_->SetReplyRule(wire::proc::kDeviceParamValue,
                     ReplyRule::Edit([step](zul_msgs::msg::RPCReply& r) {
                       r = zul_msgs::msg::RPCReply();
                       r.success(true);
                       r.procedure_id(wire::proc::kDeviceParamValue);
                       switch ((*step)++) {
                         case 0:
                           r.int_container({7});
                           break;
                         case 1:
                           r.float_container({0.5f});
                           break;
                         case 2:
                           // The count decides the type too: one float becomes a double, several
                           // become a vector of doubles. Strings follow the same pattern.
                           r.float_container({1, 2, 3});
                           break;
                         case 3:
                           r.string_container({"on"});
                           break;
                         case 4:
                           r.string_container({"a", "b"});
                           break;
                         case 5:
                           // An unsuccessful reply for one parameter only leaves that name out;
                           // the call goes on to the next and still succeeds.
                           r.success(false);
                           break;
                         default:
                           r.int_container({8});
                           break;  // a repeated name keeps its first value
                       }
                     }));
  zul_impl::DeviceParamMap params{{"stale", 1}};
  ASSERT_EQ(ops().RequestDeviceParams("dev", params).value, Ok());
  // Seven names less the failed one and the repeated one. The "stale" entry is gone as well, since
  // the call empties the map first.
  EXPECT_EQ(params.size(), 5u);
  EXPECT_EQ(std::get<int>(params.at("i")), 7);
  EXPECT_EQ(std::get<double>(params.at("f")), 0.5);
  EXPECT_EQ(std::get<std::vector<double>>(params.at("fs")), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(std::get<std::string>(params.at("s")), "on");
  EXPECT_EQ(std::get<std::vector<std::string>>(params.at("ss")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(params.count("bad"), 0u);
  const auto requests = sim_->requests();
  // One request for the names and seven for values: the repeated "i" is asked for again, though
  // its second answer, 8, is dropped.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[1].strings, (std::vector<std::string>{"dev", "i"}));

  // Two ints end the whole call; what came before stays.
  *step = 0;
  sim_->SetReplyRule(wire::proc::kDeviceParamNames,
                     Answer(wire::proc::kDeviceParamNames, [](auto& r) {
                       r.string_container({"a", "b", "c"});
                     }));
  sim_->SetReplyRule(wire::proc::kDeviceParamValue,
                     ReplyRule::Edit([step](zul_msgs::msg::RPCReply& r) {
                       r = zul_msgs::msg::RPCReply();
                       r.success(true);
                       r.procedure_id(wire::proc::kDeviceParamValue);
                       if ((*step)++ == 0) {
                         r.int_container({1});
                       } else {
                         // A single int is a value, but two ints match no parameter type. So "a"
                         // is stored with 1, and the reply for "b" makes the call fail.
                         r.int_container({1, 2});
                       }
                     }));
  EXPECT_EQ(ops().RequestDeviceParams("dev", params).value, Fail());
  // Unlike the other outputs, the map does change on failure: the five earlier entries are gone
  // and only "a" is left.
  EXPECT_EQ(params.size(), 1u);
  EXPECT_EQ(params.count("a"), 1u);
}

TEST_F(Channels, ReachabilitySendsPoseAndSeedAndChecksTheReplySizes) {
  const std::array<double, 7> pose{0.4, 0, 0.5, 0, 1, 0, 0};
  const std::vector<double> seed{0.1, 0.2, 0.3};
  std::pair<bool, std::vector<double>> result{false, {}};
  sim_->SetReplyRule(wire::proc::kReachability, Answer(
                                                    wire::proc::kReachability,
                                                    [](auto& r) {
                                                      r.int_container({1});
                                                      // The int is right but there are two floats for a
                                                      // seed of three; the reply must hold as many joint
                                                      // values as the seed that was sent.
                                                      r.float_container({1, 2});
                                                    },
                                                    1));
  EXPECT_EQ(ops().RequestReachability(pose, seed, true, result).value, Fail());
  sim_->SetReplyRule(wire::proc::kReachability, Answer(
                                                    wire::proc::kReachability,
                                                    [](auto& r) {
                                                      // Now the floats fit and the extra int alone must
                                                      // cause the refusal.
                                                      r.int_container({1, 1});
                                                      r.float_container({1, 2, 3});
                                                    },
                                                    1));
  EXPECT_EQ(ops().RequestReachability(pose, seed, true, result).value, Fail());
  sim_->SetReplyRule(wire::proc::kReachability, Answer(
                                                    wire::proc::kReachability,
                                                    [](auto& r) {
                                                      r.int_container({1});
                                                      r.float_container({4, 5, 6});
                                                    },
                                                    1));
  ASSERT_EQ(ops().RequestReachability(pose, seed, false, result).value, Ok());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, (std::vector<double>{4, 5, 6}));
  const auto last = sim_->requests().back();
  // The bool argument travels as a single int, here 0 for false.
  EXPECT_EQ(last.ints, (std::vector<int32_t>{0}));
  // Seven pose values followed by three seed values: index 0 is the pose's x, 0.4, and index 9 the
  // last seed value, 0.3.
  ASSERT_EQ(last.floats.size(), 10u);
  EXPECT_FLOAT_EQ(last.floats[0], 0.4f);
  EXPECT_FLOAT_EQ(last.floats[9], 0.3f);
}

TEST_F(Channels, DataKitPlanInfo) {
  zul::PlanInfo info;
  sim_->SetDataReplyRule(wire::jex::kPlanInfo, ReplyRule::Corrupt(1));  // seven texts
  EXPECT_EQ(jex().RequestPlanInfo(info).value, Fail());
  EXPECT_EQ(info.text_1, "");
  // Builds a rule for one reply. The data kit's messages carry request_id where the robot kit's
  // carry procedure_id, so Answer cannot be used here.
  auto texts = [](std::vector<std::string> t) {
    return ReplyRule::EditJex(
        [t](oxbrin_jex_msgs::msg::RPCReply& r) {
          r.success(true);
          r.request_id(wire::jex::kPlanInfo);
          r.string_container(t);
        },
        1);
  };
  // Eight texts are needed: the first six are taken as they are, the seventh is read as a number
  // and the eighth as a flag, "1" for true.
  sim_->SetDataReplyRule(wire::jex::kPlanInfo, texts({"a", "b", "c", "d", "e", "f", "0.5", "1"}));
  ASSERT_EQ(jex().RequestPlanInfo(info).value, Ok());
  EXPECT_EQ(info.text_1, "a");
  EXPECT_EQ(info.text_6, "f");
  EXPECT_EQ(info.value, 0.5);
  EXPECT_TRUE(info.flag);
  // The flag was true after the previous reply, so this also shows that a later answer overwrites
  // it.
  sim_->SetDataReplyRule(wire::jex::kPlanInfo, texts({"a", "b", "c", "d", "e", "f", "2", "0"}));
  ASSERT_EQ(jex().RequestPlanInfo(info).value, Ok());
  EXPECT_FALSE(info.flag);
  sim_->SetDataReplyRule(wire::jex::kPlanInfo, texts({"a", "b", "c", "d", "e", "f", "abc", "0"}));
  // A seventh text that is no number does not come back as a failure code: the exception reaches
  // the caller, who has to be ready for it.
  EXPECT_THROW(jex().RequestPlanInfo(info), std::invalid_argument);
  for (ReplyRule rule : {ReplyRule::WrongId(1), ReplyRule::Fail(1)}) {
    sim_->SetDataReplyRule(wire::jex::kPlanInfo, rule);
    EXPECT_EQ(jex().RequestPlanInfo(info).value, Fail());
  }
}

TEST_F(Channels, DataKitManipulabilityAndPrimitiveStates) {
  std::array<double, 3> a{9, 9, 9}, b{9, 9, 9};
  sim_->SetDataReplyRule(wire::jex::kManipulability, ReplyRule::Corrupt(1));  // seven floats
  EXPECT_EQ(jex().RequestManipulability(a, b).value, Fail());
  EXPECT_EQ(a, (std::array<double, 3>{9, 9, 9}));
  sim_->SetDataReplyRule(wire::jex::kManipulability,
                         ReplyRule::EditJex(
                             [](oxbrin_jex_msgs::msg::RPCReply& r) {
                               r.success(true);
                               r.request_id(wire::jex::kManipulability);
                               // Each value equals its index, which shows the split: the first two
                               // are skipped, 2 to 4 go to the first array and 5 to 7 to the
                               // second.
                               r.float_container({0, 1, 2, 3, 4, 5, 6, 7});
                             },
                             1));
  ASSERT_EQ(jex().RequestManipulability(a, b).value, Ok());
  EXPECT_EQ(a, (std::array<double, 3>{2, 3, 4}));
  EXPECT_EQ(b, (std::array<double, 3>{5, 6, 7}));

  std::vector<std::string> states{"old"};
  sim_->SetDataReplyRule(wire::jex::kPrimitiveStates,
                         ReplyRule::EditJex(
                             [](oxbrin_jex_msgs::msg::RPCReply& r) {
                               r.success(true);
                               r.request_id(wire::jex::kPrimitiveStates);
                               // An empty list in a successful reply is a valid answer, unlike a
                               // version reply without text: the call succeeds and the old entry
                               // is removed.
                               r.string_container({});
                             },
                             1));
  ASSERT_EQ(jex().RequestPtStates(states).value, Ok());
  EXPECT_TRUE(states.empty());
}

}  // namespace
}  // namespace oxbrin
