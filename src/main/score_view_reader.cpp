// Reads the program description of the score command's input. Every key fills the view field
// of its name; a missing key or a value of another JSON type gives the field's default, and an
// element of a list that has the wrong form still gives one entry (of defaults).
#include "main/main.h"

namespace brevant {
namespace {

const Json kNull;

// Element `index` of an array; null when the value is no array or is too short.
const Json& element(const Json& value, std::size_t index) {
  if (!value.is_array() || index >= value.size()) return kNull;
  return value[index];
}

const Json& member(const Json& object, std::string_view key) {
  const Json* found = json_member(object, key);
  return found != nullptr ? *found : kNull;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool flag_of(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

// Any number, as a float.
double real_of(const Json& value) {
  return json_number(value).value_or(0);
}

// A non-negative integer's low 16 bits; anything else 0.
uint16_t port_of(const Json& value) {
  auto number = json_u64(value);
  return number ? static_cast<uint16_t>(*number & 0xFFFF) : 0;
}

// Calls `read` for each element of the value when it is an array.
template <class Read>
void for_each_element(const Json& value, Read read) {
  if (!value.is_array()) return;
  for (const Json& item : value) read(item);
}

RemoteEndpoint remote_of(const Json& item) {
  RemoteEndpoint remote{text_of(element(item, 0)), port_of(element(item, 1)), {}};
  const Json& names = element(item, 2);
  if (names.is_array()) remote.names = strings_from_json_array(names);
  return remote;
}

ContactTimes contact_of(const Json& item) {
  ContactTimes contact{text_of(element(item, 0)), port_of(element(item, 1)), {}};
  for_each_element(element(item, 2), [&](const Json& time) {
    if (auto t = json_number(time)) contact.times.push_back(*t);
  });
  return contact;
}

InboundPort inbound_of(const Json& item) {
  InboundPort inbound{port_of(element(item, 0)), {}};
  for_each_element(element(item, 1), [&](const Json& peer) {
    inbound.peers.push_back(InboundPeer{text_of(element(peer, 0)), real_of(element(peer, 1))});
  });
  return inbound;
}

ViewDetection detection_of(const Json& item) {
  ViewDetection detection;
  if (flag_of(member(item, "has_name"))) detection.name = text_of(member(item, "name"));
  detection.executed = flag_of(member(item, "executed"));
  detection.active = flag_of(member(item, "active"));
  return detection;
}

ViewEvent event_of(const Json& item) {
  return ViewEvent{text_of(member(item, "kind")), json_i64(member(item, "count")).value_or(0)};
}

AgentFinding agent_of(const Json& item) {
  AgentFinding finding{text_of(element(item, 0)), {}};
  for_each_element(element(item, 1), [&](const Json& number) {
    if (auto n = json_i64(number)) finding.numbers.push_back(*n);
  });
  return finding;
}

FleetIndicator fleet_of(const Json& item) {
  return FleetIndicator{text_of(element(item, 0)), text_of(element(item, 1))};
}

template <class T, class Read>
std::vector<T> list_of(const Json& value, Read read) {
  std::vector<T> list;
  for_each_element(value, [&](const Json& item) { list.push_back(read(item)); });
  return list;
}

}  // namespace

std::vector<std::string> strings_from_json_array(const Json& array) {
  return list_of<std::string>(array, text_of);
}

ProcessView view_from_json(const Json& value) {
  auto key = [&](std::string_view name) -> const Json& { return member(value, name); };
  ProcessView view;
  view.name = text_of(key("name"));
  view.path = text_of(key("path"));
  view.parent_name = text_of(key("parent_name"));
  view.system = text_of(key("system"));
  if (const Json& cmdline = key("cmdline"); cmdline.is_string())
    view.cmdline = cmdline.get<std::string>();
  if (const Json& signature = key("signature"); signature.is_array()) {
    view.signature = Signature{text_of(element(signature, 0)), text_of(element(signature, 1))};
  }
  view.remotes = list_of<RemoteEndpoint>(key("remotes"), remote_of);
  view.contacts = list_of<ContactTimes>(key("contacts"), contact_of);
  view.inbound = list_of<InboundPort>(key("inbound"), inbound_of);
  view.trusted = flag_of(key("trusted"));
  view.baseline_days = real_of(key("baseline_days"));
  view.baseline_overlap = real_of(key("baseline_overlap"));
  view.detections = list_of<ViewDetection>(key("detections"), detection_of);
  view.file_age = json_number(key("file_age"));
  view.events = list_of<ViewEvent>(key("events"), event_of);
  view.origin = text_of(key("origin"));
  view.agent = list_of<AgentFinding>(key("agent"), agent_of);
  view.exits = strings_from_json_array(key("exits"));
  view.fleet = list_of<FleetIndicator>(key("fleet"), fleet_of);
  view.suspects = strings_from_json_array(key("suspects"));
  view.served = flag_of(key("served"));
  view.siege = flag_of(key("siege"));
  return view;
}

}  // namespace brevant
