/*
 * Rewrites the parser's errors as one sentence that says what to type instead. The raw arguments
 * are walked again from the left: options before the command are checked against the program, the
 * first other word must be a command, and what follows it is judged by that command's own options.
 * Only when those options are all known does the type of the parser's error decide the wording.
 * Suggestions come from an edit distance, with a unique prefix as second choice.
 */
#include "cli/usage_errors.h"

#include <algorithm>
#include <cctype>

namespace {

// The most a typo may be away from what was meant.
constexpr size_t MAX_TYPO_DISTANCE = 2;

// The filter accepts everything, so commands that were not parsed are listed too; without a filter
// CLI11 gives only the parsed ones. The cast reaches the overload that returns non-const pointers.
std::vector<CLI::App*> Commands(const CLI::App& app) {
    return const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; });
}

std::vector<std::string> CommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* command : Commands(app)) {
        names.push_back(command->get_name());
    }
    return names;
}

// "a, b or c".
std::string ListOf(const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        // The first word gets no separator, and that test comes first so that a single word does
        // not start with " or ".
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    return text;
}

// The names people may type for the options of `command` ("-p", "--port", ...), hidden ones
// left out.
std::vector<std::string> OptionNames(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        // CLI11 marks a hidden option by an empty group, so such an option is never suggested.
        if (option->get_group().empty()) {
            continue;
        }
        for (const std::string& name : option->get_lnames()) {
            // CLI11 keeps the names without dashes; they are put back so that they compare with
            // words as typed.
            names.push_back("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
    }
    return names;
}

// The option that `word` names ("--port=X" names --port, "-qv" names -q); "" for a word that is
// no option (a value, a negative number, "-" or "--").
std::string OptionWord(const std::string& word) {
    // The length test covers "" and "-". A digit or a point after the dash means a number, such as
    // -5 or -.5.
    if (word.size() < 2 || word[0] != '-' || word == "--" ||
        std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.') {
        return "";
    }
    if (word[1] == '-') {
        // Without "=" find gives npos and the whole word is kept.
        return word.substr(0, word.find('='));
    }
    return word.substr(0, 2);
}

bool Knows(const CLI::App& command, const std::string& name) {
    return command.get_option_no_throw(name) != nullptr;
}

// Gives a clause to append to a sentence, or "" when nothing is close enough; callers use the
// empty text to choose another hint.
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string closest = ClosestWord(word, candidates);
    return closest.empty() ? "" : "; did you mean " + closest + "?";
}

// The first option among `arguments` that `command` does not know, "" when all are known.
std::string UnknownOption(const CLI::App& command, const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        // After "--" the words are plain arguments even when they begin with a dash.
        if (argument == "--") {
            break;
        }
        const std::string name = OptionWord(argument);
        if (!name.empty() && !Knows(command, name)) {
            return name;
        }
    }
    return "";
}

// The line for an error inside `command`, whose own words are `rest`.
std::string CommandError(const CLI::App& command, const CLI::ParseError& error,
                         const std::vector<std::string>& rest) {
    const std::string prefix = "velkor " + command.get_name() + ": ";
    // Looked for before the error's type, because a mistyped option can also surface as a missing
    // argument or an unexpected word, and naming the typo helps more.
    const std::string unknown = UnknownOption(command, rest);
    if (!unknown.empty()) {
        const std::string suggestion = Suggestion(unknown, OptionNames(command));
        return prefix + unknown + " is not an option of velkor " + command.get_name() +
               (suggestion.empty() ? " (velkor " + command.get_name() + " --help lists them)"
                                   : suggestion);
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        for (const CLI::Option* option : command.get_options()) {
            // Only a required positional that got no value leads to this sentence; a missing
            // required option falls through to the parser's own text at the end.
            if (option->get_positional() && option->get_required() && option->count() == 0) {
                return prefix + "give the hex file: " + UsageOf(command);
            }
        }
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        // The words the parser could not place; the first is named, or the parser's message if the
        // list is empty.
        std::vector<std::string> extras = command.remaining();
        const std::string extra = extras.empty() ? std::string(error.what()) : extras.front();
        return prefix + extra + " was not expected: " + UsageOf(command);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // "--port: 1 required PORT missing": the option is named before the colon.
        const std::string text = error.what();
        const CLI::Option* option = command.get_option_no_throw(text.substr(0, text.find(':')));
        // If the text before the colon names no option, or the option has no type name to show,
        // the parser's message is used below.
        if (option != nullptr && !option->get_type_name().empty()) {
            return prefix + option->get_name() + " needs its value: " + option->get_name() + " " +
                   option->get_type_name();
        }
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
        std::string text = error.what();
        const size_t at = text.find(" excludes ");
        if (at != std::string::npos) {
            // " excludes " is 10 characters long, so "--a excludes --b" becomes "--a and --b
            // cannot go together".
            text = text.substr(0, at) + " and " + text.substr(at + 10) + " cannot go together";
        }
        return prefix + text;
    }
    return prefix + error.what();
}

}  // namespace

// The cell d[i][j] is the distance between the first i characters of `a` and the first j of `b`,
// so the last cell is the answer. The first row and column are distances from an empty text, which
// cost one step per character. "falsh" is 1 away from "flash", where plain Levenshtein would count
// 2.
size_t EditDistance(const std::string& a, const std::string& b) {
    // Optimal string alignment: Levenshtein plus the swap of two neighbours.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // In order: drop a character of `a`, insert one of `b`, or keep or replace the current
            // one.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Looks for a typo first, then for an abbreviation. Returns "" when neither gives an answer.
std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates) {
    // Dashes do not count towards the length a typo is measured against.
    const size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
    std::string best;
    size_t bestDistance = MAX_TYPO_DISTANCE + 1;
    for (const std::string& candidate : candidates) {
        const size_t distance = EditDistance(word, candidate);
        // Fewer than half the letters may be wrong: a distance of 1 needs at least 3 letters and 2
        // needs at least 5. "--prot" has 4 letters and is 1 away from "--port", so it matches. On
        // equal distances the earlier candidate stays.
        if (distance < bestDistance && distance * 2 < letters) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // A word without letters, such as "---" or "", stops here with no suggestion; an empty word
    // would otherwise be a prefix of all candidates.
    if (!best.empty() || letters == 0) {
        return best;
    }
    std::string prefixed;
    for (const std::string& candidate : candidates) {
        // True when the candidate starts with the word. A second hit makes the abbreviation
        // ambiguous, and then nothing is suggested.
        if (candidate.rfind(word, 0) == 0) {
            if (!prefixed.empty()) {
                return "";
            }
            prefixed = candidate;
        }
    }
    return prefixed;
}

// Builds a short usage line from the command's positionals in their order of definition, with
// --port added where the command has it, except for doctor.
std::string UsageOf(const CLI::App& command) {
    std::string usage = "velkor " + command.get_name();
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_positional()) {
            usage += " " + option->get_name();
        }
    }
    if (command.get_option_no_throw("--port") != nullptr && command.get_name() != "doctor") {
        usage += " --port PORT";
    }
    return usage;
}

// The first word that is not a known program option settles the answer, so the loop goes on only
// past such options.
std::string DescribeUsageError(const CLI::App& app, const CLI::ParseError& error,
                               const std::vector<std::string>& arguments) {
    const std::vector<std::string> names = CommandNames(app);
    const std::string commands = ListOf(names);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        const std::string option = OptionWord(word);
        if (!option.empty()) {
            if (Knows(app, option)) {
                continue;
            }
            // An option of a command, given before the command: shown with the update when
            // that has it.
            std::vector<CLI::App*> owners = Commands(app);
            // Moves flash to the front and keeps the others in their order, so an option shared by
            // several commands is explained with flash.
            std::stable_partition(owners.begin(), owners.end(),
                                  [](const CLI::App* c) { return c->get_name() == "flash"; });
            for (const CLI::App* command : owners) {
                if (Knows(*command, option)) {
                    return "velkor: " + option + " belongs after the command: " + UsageOf(*command);
                }
            }
            return "velkor: " + option + " is not an option" +
                   Suggestion(option, OptionNames(app)) + " (velkor --help lists them)";
        }
        // Words like "-" or "-5" are no options and end up here too. The check also protects the
        // lookup below, which throws for an unknown name.
        if (std::find(names.begin(), names.end(), word) == names.end()) {
            const std::string suggestion = Suggestion(word, names);
            return "velkor: " + word + " is not a command" +
                   (suggestion.empty() ? " (" + commands + ")" : suggestion);
        }
        const CLI::App* command = app.get_subcommand_ptr(word).get();
        return CommandError(*command, error,
                            std::vector<std::string>(arguments.begin() + static_cast<long>(i) + 1,
                                                     arguments.end()));
    }
    // Reached when there are no arguments or only options the program knows.
    return "velkor: give a command: " + commands + " (velkor --help says what each does)";
}
