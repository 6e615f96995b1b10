/*
 * Holds the advisory's addresses as texts and looks a text up among them by a plain linear search.
 */
#include <algorithm>

#include "net/net.h"

namespace brevant {

// The indicators of the advisory: addresses its authors saw attackers use.
constinit const std::array<std::string_view, 24> ADVISORY_ADDRESSES = {
    "38.244.50.120",  "144.172.64.60", "144.172.64.99", "144.172.64.128", "187.15.88.186",
    "187.15.90.217",  "187.15.89.186", "101.53.80.20",  "205.214.59.31",  "124.155.252.63",
    "154.201.79.246", "23.248.249.90", "23.158.220.98", "103.248.148.84", "203.160.133.172",
    "209.209.85.38",  "199.19.95.66",  "199.19.95.67",  "199.19.95.68",   "91.92.240.238",
    "85.11.168.45",   "178.16.54.129", "31.77.229.35",  "85.11.167.52",
};

bool on_advisory_list(std::string_view address) {
  // Characters are compared, not address values, so another spelling of a listed address, such as
  // its IPv4-mapped form, is not found.
  return std::find(ADVISORY_ADDRESSES.begin(), ADVISORY_ADDRESSES.end(), address) !=
         ADVISORY_ADDRESSES.end();
}

}  // namespace brevant
