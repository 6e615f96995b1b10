/*
 * Each call draws a new key, so two drawn hashes disagree on texts.
 */
#include "watch/state/text_hash.h"

#include "base/random_hex.h"

namespace brevant {

TextHash TextHash::drawn() {
  Key key;
  fill_random(reinterpret_cast<unsigned char*>(key.data()), sizeof key);
  return TextHash(key);
}

}  // namespace brevant
