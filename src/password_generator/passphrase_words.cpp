/*
 * Holds the word list as one constant string, joined from adjacent literals when the program is
 * compiled, and hands it out as a view. The loader splits that text into words and the generator
 * draws indexes into the result, so a word's place here decides which draw selects it. The number
 * of words sets the entropy of each draw: log2(229) is about 7.84 bits. Each entry needs its own
 * line end, because without one two neighbours would merge into a single longer word of letters,
 * which the loader would accept.
 */
#include "password_generator/passphrase_generator.hpp"

namespace tessaryn::generator {
namespace {

// 229 words, 1,786 bytes. The order and the byte count are part of the figures shown to the
// user: change nothing here.
constexpr std::string_view kEnglishWords =
    "anchor\r\n" "apple\r\n" "apricot\r\n" "archer\r\n" "arctic\r\n" "arrow\r\n" "atlas\r\n" "autumn\r\n"
    "bamboo\r\n" "beacon\r\n" "berry\r\n" "birch\r\n" "blossom\r\n" "bluebird\r\n" "bridge\r\n" "breeze\r\n"
    "brook\r\n" "cactus\r\n" "camera\r\n" "candle\r\n" "canyon\r\n" "cedar\r\n" "cherry\r\n" "cinder\r\n"
    "citrus\r\n" "cloud\r\n" "clover\r\n" "comet\r\n" "coral\r\n" "cosmos\r\n" "crystal\r\n" "dahlia\r\n"
    "dawn\r\n" "delta\r\n" "desert\r\n" "drift\r\n" "eagle\r\n" "earth\r\n" "ember\r\n" "emerald\r\n"
    "falcon\r\n" "fern\r\n" "field\r\n" "firefly\r\n" "fjord\r\n" "forest\r\n" "fountain\r\n" "foxglove\r\n"
    "frost\r\n" "galaxy\r\n" "garden\r\n" "ginger\r\n" "glacier\r\n" "golden\r\n" "granite\r\n" "grape\r\n"
    "harbor\r\n" "hazel\r\n" "heron\r\n" "hickory\r\n" "horizon\r\n" "island\r\n" "ivy\r\n" "jasmine\r\n"
    "juniper\r\n" "kestrel\r\n" "kiwi\r\n" "lagoon\r\n" "lantern\r\n" "lark\r\n" "laurel\r\n" "lemon\r\n"
    "lotus\r\n" "lunar\r\n" "maple\r\n" "marble\r\n" "meadow\r\n" "meteor\r\n" "mint\r\n" "mirror\r\n"
    "moon\r\n" "moss\r\n" "mountain\r\n" "nectar\r\n" "night\r\n" "nova\r\n" "oasis\r\n" "ocean\r\n"
    "olive\r\n" "onyx\r\n" "orchid\r\n" "otter\r\n" "peach\r\n" "pearl\r\n" "pepper\r\n" "pine\r\n"
    "planet\r\n" "plum\r\n" "prairie\r\n" "quartz\r\n" "rain\r\n" "raven\r\n" "reef\r\n" "river\r\n"
    "robin\r\n" "rose\r\n" "saffron\r\n" "sage\r\n" "sapphire\r\n" "scarlet\r\n" "shadow\r\n" "shore\r\n"
    "silver\r\n" "sky\r\n" "snow\r\n" "solar\r\n" "sparrow\r\n" "spring\r\n" "spruce\r\n" "star\r\n"
    "stone\r\n" "storm\r\n" "summit\r\n" "sunrise\r\n" "sunset\r\n" "thistle\r\n" "thunder\r\n" "tiger\r\n"
    "topaz\r\n" "tulip\r\n" "valley\r\n" "violet\r\n" "willow\r\n" "wind\r\n" "winter\r\n" "wren\r\n"
    "zephyr\r\n" "acorn\r\n" "alpine\r\n" "amber\r\n" "amethyst\r\n" "aspen\r\n" "azalea\r\n" "badger\r\n"
    "bayou\r\n" "beech\r\n" "bellflower\r\n" "blizzard\r\n" "bramble\r\n" "buttercup\r\n" "cardinal\r\n"
    "celadon\r\n" "chestnut\r\n" "cirrus\r\n" "coast\r\n" "copper\r\n" "cotton\r\n" "crane\r\n" "creek\r\n"
    "daffodil\r\n" "dove\r\n" "dune\r\n" "elm\r\n" "evergreen\r\n" "feather\r\n" "finch\r\n" "flame\r\n"
    "flint\r\n" "gardenia\r\n" "garnet\r\n" "geyser\r\n" "ginkgo\r\n" "glade\r\n" "harvest\r\n" "heather\r\n"
    "ibis\r\n" "indigo\r\n" "iris\r\n" "jade\r\n" "lake\r\n" "lavender\r\n" "lichen\r\n" "lilac\r\n"
    "lily\r\n" "lynx\r\n" "magnolia\r\n" "marine\r\n" "marsh\r\n" "mercury\r\n" "mist\r\n" "monarch\r\n"
    "nebula\r\n" "oat\r\n" "opal\r\n" "orange\r\n" "osprey\r\n" "palm\r\n" "pansy\r\n" "pebble\r\n"
    "petal\r\n" "pinecone\r\n" "poppy\r\n" "primrose\r\n" "rainbow\r\n" "redwood\r\n" "ripple\r\n"
    "rosemary\r\n" "sand\r\n" "sequoia\r\n" "shell\r\n" "slate\r\n" "snowdrop\r\n" "sorrel\r\n"
    "starlight\r\n" "sunflower\r\n" "tamarind\r\n" "teal\r\n" "timber\r\n" "trail\r\n" "trillium\r\n"
    "umber\r\n" "vermilion\r\n" "vine\r\n" "waterfall\r\n" "wheat\r\n" "wildflower\r\n" "woodland\r\n"
    "yarrow\r\n" "zinnia\r\n";

}  // namespace

// The view refers to a string literal, which lives as long as the program, so callers may keep it,
// or parts of it, without copying. Its size leaves out the literal's terminating null and counts
// both bytes of each line end. The tests compare this text byte for byte with a separate copy of
// the list, so an edit to a word, its case, its place or its line end makes them fail.
std::string_view passphrase_word_list_text() { return kEnglishWords; }

}  // namespace tessaryn::generator
