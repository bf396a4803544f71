#!/usr/bin/env bash
# The five-minute walk-through: we register as a desktop client, a session
# asks for a watchlist change, the daemon holds the call for approval, we
# approve it, carry the call out as the client and read the answer.
# Needs curl, jq and a running daemon (make run). Run it twice: the first run
# writes a model profile and asks you to restart the daemon.
#
#   KORVEND_URL       the daemon's address (default http://127.0.0.1:8780)
#   KORVEND_DATA_DIR  its data directory (default ~/.korvend)
#   MODEL_PROVIDER, MODEL_API_STYLE, MODEL_BASE_URL, MODEL_NAME, MODEL_API_KEY
#                     the model profile to write (default: Anthropic's API,
#                     with the key in MODEL_API_KEY)
set -euo pipefail
URL=${KORVEND_URL:-http://127.0.0.1:8780}
DATA=${KORVEND_DATA_DIR:-$HOME/.korvend}

# 1. The token. Every route but /health and /api/version needs it.
TOKEN=$(cat "$DATA/token")
api() { curl -sS -H "Authorization: Bearer $TOKEN" "$@"; }
post() { api -H 'Content-Type: application/json' -d "$2" "$URL$1"; }

# 2. A model profile: "regular" in settings.json, merged into what is there.
#    The planner is chosen at start-up, so a new profile needs a restart.
if ! jq -e '.llm.regular' "$DATA/settings.json" >/dev/null 2>&1; then
  old=$(cat "$DATA/settings.json" 2>/dev/null || echo '{}')
  umask 077
  jq --arg provider "${MODEL_PROVIDER:-anthropic}" \
     --arg style "${MODEL_API_STYLE:-anthropic}" \
     --arg base_url "${MODEL_BASE_URL:-https://api.anthropic.com}" \
     --arg model "${MODEL_NAME:-claude-sonnet-4-5}" \
     --arg key "${MODEL_API_KEY:-}" \
     '.llm.regular = {provider: $provider, api_style: $style, base_url: $base_url,
                      model: $model, api_key: $key}' <<<"$old" >"$DATA/settings.json"
  echo "Wrote the regular profile to $DATA/settings.json."
fi
if [ "$(curl -sS "$URL/health" | jq -r .planner.mode)" != llm ]; then
  echo "No planner yet: restart the daemon (stop it, then make run) and run this again."
  exit 0
fi

# 3. Register as a client host offering the watchlist tool, as the desktop
#    client does; its tools join the agent's catalog.
HOST=walk-desk
post /api/hosts/register \
  '{"host_id": "walk-desk", "device_label": "Walk-through", "capabilities": ["watchlist.add"]}'
echo

# 4. A session on that host.
SESSION=$(post /api/sessions '{"host_id": "walk-desk"}' | jq -r .session_id)
echo "session $SESSION"

# Follows the session's event stream from after_seq $1, printing each event,
# until the run's `done` event; keeps the last seq seen in LAST_SEQ.
follow() {
  LAST_SEQ=$1
  while IFS= read -r line; do
    case $line in
      data:*)
        event=${line#data: }
        echo "  $event"
        LAST_SEQ=$(jq -r --arg last "$LAST_SEQ" '.seq // ($last | tonumber)' <<<"$event")
        if [ "$(jq -r .type <<<"$event")" = done ]; then break; fi
        ;;
    esac
  done < <(api -N "$URL/api/sessions/$SESSION/stream?after_seq=$1")
  kill $! 2>/dev/null || true  # the stream stays open after `done`
}

# 5. A message starts a run: 202 with the last stored event number.
posted=$(post "/api/sessions/$SESSION/messages" '{"message": "Add AAPL to my watchlist"}')
echo "$posted"

# 6. Follow the run until it ends.
follow "$(jq -r .last_seq <<<"$posted")"

# 7. A call that changes something waits for approval: approve it once.
PENDING=$(api "$URL/api/pending" |
  jq -r --arg s "$SESSION" '[.items[] | select(.session_id == $s)][0].id // empty')
if [ -n "$PENDING" ]; then
  echo "approving $PENDING"
  post "/api/pending/$PENDING/approve" '{"approval_scope": "once"}' | jq -c '{ok, resumed}'

  # 8. The approved call goes to the client host: take it and report the
  #    outcome, as the desktop client does (it may also follow
  #    /api/hosts/$HOST/stream instead of polling). The tool takes the
  #    symbol as `keyword` or as `code`: the model may send either.
  for _ in $(seq 50); do
    CALL=$(api "$URL/api/hosts/$HOST/tool_calls" | jq -c '.tool_calls[0] // empty')
    if [ -n "$CALL" ]; then break; fi
    sleep 0.2
  done
  echo "client host got $CALL"
  post "/api/sessions/$SESSION/tool_result" "$(jq -c \
    '{tool_call_id, status: "ok", result: {added: (.args.keyword // .args.code)}}' \
    <<<"$CALL")"
  echo
  follow "$LAST_SEQ"
fi

# 9. The answer: the last text event of the session.
api "$URL/api/sessions/$SESSION/events" |
  jq -r '[.events[] | select(.type == "text")] | last | "answer: " + .content'
