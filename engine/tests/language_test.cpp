// Language guess: ordinary prose in each language, the thresholds that keep
// short and mixed texts unanswered, and the shape of the function-word table.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sorvat.h"
#include "text/language.h"
#include "text/utf8.h"

namespace {

// Tests the language guesser from the outside through one helper that turns a string into caption
// words. The helper splits on single spaces and drops the empty pieces that runs of spaces leave.
// It keeps punctuation attached, so sv_language receives raw tokens such as "market," and must
// trim them itself. Word pointers are taken only after the string vector is complete, so later
// growth cannot move the text they point at. The other two fields of each caption word stay zero.
// The remaining tests read sv_lower and the function-word table directly, checking the table
// against the same lower-casing and against a log weight rule.
const char *guess(const std::string &text) {
  std::vector<std::string> words;
  size_t p = 0;
  while (p < text.size()) {
    size_t q = text.find(' ', p);
    if (q == std::string::npos) q = text.size();
    if (q > p) words.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  std::vector<sv_caption_word> in;
  for (auto &w : words) in.push_back({w.c_str(), 0, 0});
  return sv_language(in.data(), in.size());
}

// Maps a null answer to a printable marker so that EXPECT_EQ compares text rather than pointers,
// and a failure prints "(none)" instead of a null pointer.
std::string show(const char *code) { return code ? code : "(none)"; }

TEST(Language, RecognisesProseInEachLanguage) {
  // The 25 samples cover each code once, matching the 25 mask bits that the function-word table
  // test below allows.
  struct Case {
    const char *code, *text;
  } cases[] = {
      {"bg", "Вчера сутринта отидохме на пазара, защото нямаше нищо за ядене вкъщи. Там срещнахме един стар "
             "приятел, който ни разказа много интересни неща за своето пътуване. Той каза, че ще дойде при нас "
             "следващата седмица."},
      {"cs", "Včera ráno jsme šli na trh, protože doma nebylo nic k jídlu. Tam jsme potkali starého přítele, "
             "který nám vyprávěl o své cestě. Řekl, že k nám příští týden přijde, pokud bude mít čas."},
      {"da", "I går morges gik vi på markedet, fordi der ikke var noget at spise derhjemme. Der mødte vi en "
             "gammel ven, som fortalte os om sin rejse. Han sagde, at han ville komme hos os i næste uge."},
      {"de", "Gestern Morgen sind wir auf den Markt gegangen, weil es zu Hause nichts zu essen gab. Dort haben "
             "wir einen alten Freund getroffen, der uns von seiner Reise erzählt hat. Er sagte, dass er uns "
             "nächste Woche besuchen wird."},
      {"el", "Χθες το πρωί πήγαμε στην αγορά, επειδή δεν υπήρχε τίποτα για φαγητό στο σπίτι. Εκεί συναντήσαμε "
             "έναν παλιό φίλο, ο οποίος μας μίλησε για το ταξίδι του. Είπε ότι θα έρθει να μας δει την άλλη "
             "εβδομάδα."},
      {"en", "Yesterday morning we went to the market, because there was nothing to eat at home. There we met "
             "an old friend, who told us about his journey. He said that he would come and see us next week."},
      {"es", "Ayer por la mañana fuimos al mercado con mi hermano, porque no había nada para comer en casa. Allí "
             "encontramos a un viejo amigo, que nos habló de su viaje y de todo lo que había visto. Dijo que "
             "vendría a vernos la semana que viene."},
      {"et", "Eile hommikul läksime turule, sest kodus ei olnud midagi süüa. Seal kohtasime vana sõpra, kes "
             "rääkis meile oma reisist. Ta ütles, et tuleb meile järgmisel nädalal külla, kui tal on aega."},
      {"fi", "Eilen aamulla menimme torille, koska kotona ei ollut mitään syötävää. Siellä tapasimme vanhan "
             "ystävän, joka kertoi meille matkastaan. Hän sanoi, että hän tulee meille ensi viikolla, jos hänellä "
             "on aikaa."},
      {"fr", "Hier matin, nous sommes allés au marché, parce qu'il n'y avait rien à manger à la maison. Là, nous "
             "avons rencontré un vieil ami qui nous a parlé de son voyage. Il a dit qu'il viendrait nous voir la "
             "semaine prochaine."},
      {"hr", "Jučer ujutro otišli smo na tržnicu, jer kod kuće nije bilo ništa za jelo. Tamo smo sreli starog "
             "prijatelja, koji nam je pričao o svom putovanju. Rekao je da će nas posjetiti sljedeći tjedan, ako "
             "bude imao vremena."},
      {"hu", "Tegnap reggel elmentünk a piacra, mert otthon nem volt semmi ennivaló. Ott találkoztunk egy régi "
             "baráttal, aki mesélt nekünk az utazásáról. Azt mondta, hogy jövő héten meglátogat minket, ha lesz "
             "ideje."},
      {"it", "Ieri mattina siamo andati al mercato, perché non c'era niente da mangiare a casa. Lì abbiamo "
             "incontrato un vecchio amico, che ci ha parlato del suo viaggio. Ha detto che verrà a trovarci la "
             "settimana prossima."},
      {"lt", "Vakar ryte nuėjome į turgų, nes namie nebuvo ką valgyti. Ten sutikome seną draugą, kuris mums "
             "papasakojo apie savo kelionę. Jis sakė, kad ateis pas mus kitą savaitę, jei turės laiko."},
      {"lv", "Vakar no rīta mēs aizgājām uz tirgu, jo mājās nebija nekā, ko ēst. Tur mēs satikām vecu draugu, "
             "kurš mums stāstīja par savu ceļojumu. Viņš teica, ka nākamnedēļ atbrauks pie mums, ja viņam būs "
             "laiks."},
      {"mt", "Ilbieraħ filgħodu morna s-suq, għax ma kien hemm xejn x'tiekol id-dar. Hemm iltqajna ma' ħabib "
             "antik, li qalilna dwar il-vjaġġ tiegħu. Qal li se jiġi jarana l-ġimgħa d-dieħla, jekk ikollu ħin."},
      {"nl", "Gisterochtend zijn we naar de markt gegaan, omdat er thuis niets te eten was. Daar hebben we een "
             "oude vriend ontmoet, die ons over zijn reis vertelde. Hij zei dat hij volgende week bij ons langs "
             "zou komen."},
      {"pl", "Wczoraj rano poszliśmy na targ, ponieważ w domu nie było nic do jedzenia. Tam spotkaliśmy starego "
             "przyjaciela, który opowiedział nam o swojej podróży. Powiedział, że przyjdzie do nas w przyszłym "
             "tygodniu."},
      {"pt", "Ontem de manhã fomos ao mercado, porque não havia nada para comer em casa. Lá encontramos um "
             "velho amigo, que nos falou da sua viagem. Ele disse que viria nos visitar na próxima semana, se "
             "tiver tempo."},
      {"ro", "Ieri dimineață ne-am dus la piață, pentru că nu era nimic de mâncare acasă. Acolo am întâlnit un "
             "prieten vechi, care ne-a povestit despre călătoria lui. El a spus că va veni la noi săptămâna "
             "viitoare."},
      {"ru", "Вчера утром мы пошли на рынок, потому что дома не было ничего поесть. Там мы встретили старого "
             "друга, который рассказал нам о своём путешествии. Он сказал, что придёт к нам на следующей неделе, "
             "если будет время."},
      {"sk", "Včera ráno sme išli na trh, pretože doma nebolo nič na jedenie. Tam sme stretli starého priateľa, "
             "ktorý nám rozprával o svojej ceste. Povedal, že k nám príde budúci týždeň, ak bude mať čas."},
      {"sl", "Včeraj zjutraj smo šli na tržnico, ker doma ni bilo ničesar za jesti. Tam smo srečali starega "
             "prijatelja, ki nam je pripovedoval o svojem potovanju. Rekel je, da nas bo obiskal prihodnji "
             "teden, če bo imel čas."},
      {"sv", "I går morse gick vi till torget, eftersom det inte fanns något att äta hemma. Där träffade vi en "
             "gammal vän, som berättade för oss om sin resa. Han sa att han skulle komma och hälsa på oss nästa "
             "vecka."},
      {"uk", "Вчора вранці ми пішли на ринок, тому що вдома не було нічого їсти. Там ми зустріли старого друга, "
             "який розповів нам про свою подорож. Він сказав, що прийде до нас наступного тижня, якщо матиме "
             "час."},
  };
  // The sample text is streamed after a mismatch, so a failure shows which paragraph was guessed
  // wrong.
  for (auto &c : cases) EXPECT_EQ(show(guess(c.text)), c.code) << c.text;
}

TEST(Language, CapitalsAndPunctuationDoNotHide) {
  // The table stores only lower-case words without end punctuation, so these all-capital, quoted
  // tokens are recognised only if the guesser folds case, Greek capitals included, and trims ends
  // in the same way.
  EXPECT_EQ(show(guess("«DER HUND UND DIE KATZE SIND IM HAUS, ABER ER IST NICHT DA!» — SAGT SIE.")), "de");
  EXPECT_EQ(show(guess("ΚΑΙ ΤΟ ΣΠΙΤΙ ΕΙΝΑΙ ΜΕΓΑΛΟ ΑΛΛΑ Η ΠΟΡΤΑ ΔΕΝ ΕΧΕΙ ΚΛΕΙΔΙ ΓΙΑ ΤΟΝ ΑΝΘΡΩΠΟ")), "el");
}

TEST(Language, AnswersOnlyWithEnoughWordsAndAClearWinner) {
  struct Case {
    const char *name, *text, *want;
  } cases[] = {
      {"nine English function words", "the and of to in is was that with", nullptr},
      {"ten English function words", "the and of to in is was that with for", "en"},
      {"ten words without a function word", "cat dog fish bird house tree road lamp sky sun", nullptr},
      {"half English, half German",
       "the dog and the cat were in the house der Hund und die Katze waren im Haus", nullptr},
      {"two languages tied",
       "und und und und und the the the the the", nullptr},
      {"empty words and punctuation are not words", ". , ! ? -- ... « » the and of to in", nullptr},
      {"nothing", "", nullptr},
  };
  // Nine English function words give no answer and ten give "en". Ten words found in no table
  // entry still give none. The mixed and tied lines are long enough, but neither language comes
  // out ahead. The punctuation line has thirteen tokens, of which only five are real words.
  for (auto &c : cases) EXPECT_EQ(show(guess(c.text)), show(c.want)) << c.name;
  // A null array with length zero gives no answer. So do twelve zero-filled entries, whose word
  // pointers are all null, even though twelve is more than the ten that answer above.
  EXPECT_EQ(sv_language(nullptr, 0), nullptr);
  sv_caption_word nulls[12] = {};
  EXPECT_EQ(sv_language(nulls, 12), nullptr);
}

TEST(Language, LongWordsAreIgnoredNotCut) {
  // A word of 61 bytes whose first 60 bytes are no function word, and ten
  // function words: still English.
  std::string text(61, 'x');
  text += " the and of to in is was that with for";
  // Ten function words follow the long token, the same count that answers in the threshold test.
  // English still wins with the long word left out.
  EXPECT_EQ(show(guess(text)), "en");
  // Eleven words seen, but a 70-byte word that starts with "the" does not
  // count as "the".
  EXPECT_EQ(show(guess("the" + std::string(67, 'e') + " the and of to in is was that with")), "(none)");
}

TEST(Language, LowerCasing) {
  struct Case {
    uint32_t from, to;
  } cases[] = {{'A', 'a'},     {'z', 'z'},     {0xC0, 0xE0},   {0xD7, 0xD7},   {0xDE, 0xFE},
               {0xDF, 0xDF},   {0x100, 0x101}, {0x130, 0x130}, {0x132, 0x133}, {0x139, 0x13A},
               {0x141, 0x142}, {0x14A, 0x14B}, {0x178, 0xFF},  {0x17D, 0x17E}, {0x218, 0x219},
               {0x21A, 0x21B}, {0x386, 0x3AC}, {0x388, 0x3AD}, {0x38C, 0x3CC}, {0x38F, 0x3CE},
               {0x391, 0x3B1}, {0x3A2, 0x3A2}, {0x3A3, 0x3C3}, {0x410, 0x430}, {0x42F, 0x44F},
               {0x401, 0x451}, {0x404, 0x454}, {0x490, 0x491}, {0x4E0, 0x4E0}};
  // Within 0x100 to 0x17F the pairs alternate, upper case on an even code at 0x100 and on an odd
  // code at 0x139. 0x178 maps out of its range to 0xFF. The test expects 0xD7, 0xDF, 0x130, 0x3A2
  // and 0x4E0 to come back unchanged.
  for (auto &c : cases) EXPECT_EQ(sv_lower(c.from), c.to) << std::hex << c.from;
}

TEST(FunctionWords, SortedMergedAndWeighted) {
  // The table must hold more than 1500 entries. Each of the 25 languages must also own at least 80
  // of them, which is checked after the loop.
  ASSERT_GT(sv_function_words_count, 1500u);
  int per_language[25] = {0};
  for (size_t i = 0; i < sv_function_words_count; i++) {
    const sv_function_word &w = sv_function_words[i];
    SCOPED_TRACE(w.word);
    if (i > 0) {
      // Strict ascending strcmp order, so equal neighbours fail too. A word shared by several
      // languages must appear once, with its languages merged into one mask.
      EXPECT_LT(std::strcmp(sv_function_words[i - 1].word, w.word), 0) << "order or duplicate";
    }
    ASSERT_NE(w.mask, 0u);
    // Only bits 0 to 24 may be set, one for each entry of sv_language_codes.
    ASSERT_EQ(w.mask >> 25, 0u);
    int k = __builtin_popcount(w.mask);
    // Words used in fewer languages weigh more. With k languages the weight is 100·log2(25/k),
    // rounded: k = 1 gives 464, k = 3 gives 306 and k = 11 gives 118, as the rows below expect.
    EXPECT_EQ(w.weight, (int)std::lround(100 * std::log2(25.0 / k)));
    for (int l = 0; l < 25; l++) per_language[l] += (w.mask >> l) & 1;
    // Stored as the lookup sees it: lower case, no punctuation at the ends.
    std::string lowered;
    // Each code point is decoded, lowered and re-encoded. The stored word must come back byte for
    // byte, so it can hold no letter that sv_lower would change.
    for (const unsigned char *p = (const unsigned char *)w.word; *p;) {
      uint32_t c = 0;
      int len = sv_utf8_decode(p, &c);
      ASSERT_GT(len, 0);
      p += len;
      // Four bytes hold the longest UTF-8 encoding of one code point.
      char buf[4];
      lowered.append(buf, (size_t)sv_utf8_encode(sv_lower(c), buf));
    }
    EXPECT_EQ(lowered, w.word);
    ASSERT_GT(std::strlen(w.word), 0u);
    // The first byte must be an ASCII letter or digit, or the start of a multi-byte character, so
    // no ASCII punctuation leads a stored word.
    EXPECT_TRUE(std::isalnum((unsigned char)w.word[0]) || (unsigned char)w.word[0] >= 0x80);
  }
  // A language below 80 entries is reported by its code from sv_language_codes.
  for (int l = 0; l < 25; l++) EXPECT_GE(per_language[l], 80) << sv_language_codes[l];

  struct Row {
    const char *word;
    std::vector<const char *> languages;
    int weight;
  } rows[] = {
      {"the", {"en"}, 464},
      {"und", {"de"}, 464},
      {"og", {"da"}, 464},
      {"és", {"hu"}, 464},
      {"że", {"pl"}, 464},
      {"die", {"de", "nl"}, 364},
      {"il", {"fr", "it"}, 364},
      {"и", {"bg", "ru"}, 364},
      {"на", {"bg", "ru", "uk"}, 306},
      {"la", {"es", "fr", "it", "ro"}, 264},
      {"in", {"de", "en", "it", "nl", "sl", "sv"}, 206},
      {"de", {"da", "es", "fr", "hu", "nl", "pt", "ro", "sv"}, 164},
      {"a", {"cs", "en", "es", "fr", "hr", "hu", "it", "pl", "pt", "ro", "sk"}, 118},
  };
  // Each row is found by a linear scan. Its mask is rebuilt from the codes' positions in
  // sv_language_codes, so a change in the order of that list shows up here as a mask mismatch.
  for (auto &r : rows) {
    const sv_function_word *found = nullptr;
    for (size_t i = 0; i < sv_function_words_count; i++)
      if (std::strcmp(sv_function_words[i].word, r.word) == 0) found = &sv_function_words[i];
    ASSERT_NE(found, nullptr) << r.word;
    uint32_t mask = 0;
    for (const char *code : r.languages)
      for (int l = 0; l < 25; l++)
        if (std::strcmp(sv_language_codes[l], code) == 0) mask |= 1u << l;
    EXPECT_EQ(found->mask, mask) << r.word;
    EXPECT_EQ(found->weight, r.weight) << r.word;
  }
}

}  // namespace
