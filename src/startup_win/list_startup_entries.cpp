/*
 * Gathers all startup entries into one list, source by source in a fixed order, with the places
 * looked up once beforehand.
 */
#include "startup_win/listing.h"

namespace brevant {

std::vector<StartupEntry> list_startup_entries() {
  startup::StartupPlaces places = startup::startup_places();
  std::vector<StartupEntry> entries;
  startup::list_folder_items(places, entries);
  startup::list_run_values(entries);
  startup::list_task_files(places, entries);
  startup::list_services(entries);
  return entries;
}

}  // namespace brevant
