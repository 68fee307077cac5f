/*
 * Builds the error document of a failed catalogue subcommand from the error's code alone. Only an
 * interruption gets a different next action, which tells the user to run the command again.
 */
#include "guidance/catalog_error_document.hpp"

#include <nlohmann/json.hpp>

namespace mivak {

Json catalog_error_document(const CodedError& error) {
    Json document = Json::object();
    document["state"] = "error";
    document["error"] = std::string(error_code(error));
    document["next_action"] = error.is_interrupted()
                                  ? "The command was interrupted. Run it again."
                                  : "Correct what the error code names and run the command again. mivak catalog "
                                    "--help lists the commands.";
    return document;
}

}  // namespace mivak
