# Sourced by the build, run and test scripts: where install-deps.sh gave the project its own
# Node.js (tools/node, because the system's is missing or too old), it comes first on PATH.
tarvo_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/node/node_modules/.bin"
if [ -x "$tarvo_node_bin/node" ]; then
  case ":$PATH:" in
    *":$tarvo_node_bin:"*) ;;
    *) export PATH="$tarvo_node_bin:$PATH" ;;
  esac
fi
unset tarvo_node_bin
