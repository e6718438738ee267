// Sample page data for tests and benchmarks: the common page fields of every
// page plus a home-page topic list, shaped as the handlers build them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "view/value.h"

namespace tarnwick::view::testing {

// Page data for the example page: `rows` topics (some with hostile titles),
// a pager with both directions, side lists and links. With `signed_in` the
// reader is user 7 with 3 notifications and administrator rights.
inline Value SamplePageData(int rows, bool signed_in) {
  // Site settings are built once and put in through Value::Shared, so pages read them under SiteCf
  // like any other map.
  auto site = std::make_shared<const Value>(Value::Map({
      {"Name", "Tarnwick Forum"},
      {"Desc", "A small place to talk about small things"},
      {"MainDomain", "https://forum.example"},
      {"TimeZone", 8},
      {"HomeShowNum", 30},
  }));
  // For a signed-out reader, Id, Name and Flag are all false under Truthy, so a test such as {{if
  // .CurrentUser.Id}} takes the signed-out branch.
  Value user = Value::Map({{"Id", uint64_t{0}}, {"Name", ""}, {"Flag", 0}, {"Avatar", ""},
                           {"NoticeNum", 0}});
  if (signed_in) {
    user = Value::Map({{"Id", uint64_t{7}}, {"Name", "ann"}, {"Flag", 99}, {"Avatar", "7"},
                       {"NoticeNum", 3}});
  }
  // items starts as null. list() turns it into an empty list that is filled in place and then
  // moved into PageInfo.
  Value items;
  auto& list = items.list();
  list.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    // Ids count down from 1000 and edit times step back an hour per row. With rows 30, the last
    // row has Id 971 and time 1500000000 - 29*3600 = 1499895600, which are the LastKey and
    // LastScore below; those two stay fixed for other row counts.
    uint64_t id = 1000 - static_cast<uint64_t>(i);
    uint64_t edit = 1500000000 - static_cast<uint64_t>(i) * 3600;
    // Fields cycle with i: the author by i%5, the node by i%3 (node 0's name contains & and <), a
    // replier on even rows, and no comments when i%4 is 0. EditTimeFmt is fixed text and is not
    // derived from EditTime.
    list.push_back(Value::Map({
        {"Id", id},
        {"Uid", uint64_t{7} + static_cast<uint64_t>(i % 5)},
        {"Name", "user" + std::to_string(i % 5)},
        {"Avatar", std::to_string(7 + i % 5)},
        {"Cid", uint64_t{1} + static_cast<uint64_t>(i % 3)},
        {"Cname", i % 3 == 0 ? "General & <Misc>" : "Node " + std::to_string(i % 3)},
        {"Ruid", i % 2 == 0 ? uint64_t{8} : uint64_t{0}},
        {"Rname", i % 2 == 0 ? "bob" : ""},
        {"Title", i == 0 ? "<script>alert(\"x\")</script> & friends"
                         : "Topic number " + std::to_string(id) + " about things"},
        {"EditTime", edit},
        {"EditTimeFmt", "2017-07-14 10:40"},
        {"Comments", uint64_t(i % 4 == 0 ? 0 : i)},
    }));
  }
  // The same three nodes fill both HotNodes and NewestNodes.
  Value nodes = Value::List({
      Value::Map({{"Id", uint64_t{1}}, {"Name", "General & <Misc>"}, {"Hidden", false}}),
      Value::Map({{"Id", uint64_t{2}}, {"Name", "Node 1"}, {"Hidden", false}}),
      Value::Map({{"Id", uint64_t{3}}, {"Name", "Node 2"}, {"Hidden", false}}),
  });
  // The second entry in Links has a javascript: URL, so pages meet a link value that is not an
  // http address.
  return Value::Map({
      {"SiteCf", Value::Shared(site)},
      {"Title", "Tarnwick Forum"},
      {"Keywords", "forum, talk"},
      {"Description", "A small place \"to talk\""},
      {"IsMobile", false},
      {"CurrentUser", std::move(user)},
      {"PageName", "home"},
      {"ShowPostTopAd", false},
      {"ShowPostBotAd", false},
      {"ShowSideAd", true},
      {"HotNodes", nodes},
      {"NewestNodes", nodes},
      {"PageInfo", Value::Map({
                       {"Items", std::move(items)},
                       {"HasPrev", true},
                       {"HasNext", true},
                       {"FirstKey", uint64_t{1000}},
                       {"FirstScore", uint64_t{1500000000}},
                       {"LastKey", uint64_t{971}},
                       {"LastScore", uint64_t{1499895600}},
                   })},
      {"Links", Value::List({Value::Map({{"Id", uint64_t{1}}, {"Name", "Tarnwick"},
                                         {"Url", "https://tarnwick.example"}, {"Score", 100}}),
                             Value::Map({{"Id", uint64_t{2}}, {"Name", "Evil"},
                                         {"Url", "javascript:alert(1)"}, {"Score", 1}})})},
  });
}

}  // namespace tarnwick::view::testing
