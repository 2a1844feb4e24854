#!/usr/bin/env bash
# The layering check over small planted trees: a sound tree passes, and each
# way of reaching a higher wing, or of hiding a file from the check, fails
# with its own message.
set -euo pipefail
camadas="$(cd "$(dirname "$0")/../.." && pwd)/ferramentas/camadas"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

base() {
  rm -rf "$tmp/q" && mkdir -p "$tmp/q/quorvex/nucleo" "$tmp/q/quorvex/servicos" "$tmp/q/quorvex/web/tela_web"
  printf '#pragma once\n' >"$tmp/q/quorvex/nucleo/a.hpp"
  printf '#include "quorvex/nucleo/a.hpp"\n#include <string>\n#include "carimbo_gerado.hpp"\n' >"$tmp/q/quorvex/nucleo/a.cpp"
  printf '#pragma once\n#include "quorvex/nucleo/a.hpp"\n' >"$tmp/q/quorvex/servicos/b.hpp"
  printf '#include "quorvex/servicos/b.hpp"\n#include "a.hpp"\n' >"$tmp/q/quorvex/servicos/b.cpp"
  printf 'O nucleo.\n' >"$tmp/q/quorvex/nucleo/LEIAME.md"
  printf 'fetch("/api");\n' >"$tmp/q/quorvex/web/tela_web/app.js"
}

falhas=0
caso() {  # caso <descricao> <passa|falha> <trecho esperado na saida> <comando que planta>
  local desc=$1 esperado=$2 trecho=$3 plantar=$4 saida rc=0
  base
  (cd "$tmp/q" && eval "$plantar")
  saida=$("$camadas" "$tmp/q" 2>&1) || rc=$?
  if { [ "$esperado" = passa ] && [ "$rc" -ne 0 ]; } ||
     { [ "$esperado" = falha ] && [ "$rc" -eq 0 ]; } ||
     [[ $saida != *"$trecho"* ]]; then
    echo "FALHOU: $desc (rc=$rc): $saida"
    falhas=$((falhas + 1))
  else
    echo "ok: $desc"
  fi
}

caso "arvore sa" passa "4 arquivos" ":"
caso "a pagina fica fora da checagem" passa "4 arquivos" "printf 'x' >quorvex/web/tela_web/estilo.css"
caso "include de ala acima" falha "a ala nucleo inclui quorvex/servicos/b.hpp, da ala servicos, que fica acima" \
  "printf '#include \"quorvex/servicos/b.hpp\"\n' >>quorvex/nucleo/a.cpp"
caso "include de ala acima entre <>" falha "que fica acima" \
  "printf '#include <quorvex/servicos/b.hpp>\n' >>quorvex/nucleo/a.hpp"
caso "include relativo para cima" falha "inclui ../servicos/b.hpp por caminho relativo" \
  "printf '#include \"../servicos/b.hpp\"\n' >>quorvex/nucleo/a.cpp"
caso "include com .. no meio" falha "por caminho relativo" \
  "printf '#  include \"quorvex/nucleo/../servicos/b.hpp\"\n' >>quorvex/nucleo/a.cpp"
caso "include fora das alas" falha "inclui quorvex/outra/c.hpp, fora das alas" \
  "printf '#include \"quorvex/outra/c.hpp\"\n' >>quorvex/servicos/b.cpp"
caso "arquivo .h escondido" falha "quorvex/nucleo/c.h: so cabem pares" \
  "printf '#include \"quorvex/servicos/b.hpp\"\n' >quorvex/nucleo/c.h"
caso "subpasta de ala" falha "quorvex/nucleo/sub/d.hpp: so cabem pares" \
  "mkdir quorvex/nucleo/sub && printf '#pragma once\n' >quorvex/nucleo/sub/d.hpp"
caso "pasta fora das alas" falha "quorvex/outra: fora das alas" "mkdir quorvex/outra"
caso "arquivo solto em quorvex/" falha "quorvex/solto.cpp: fora das alas" "printf 'x' >quorvex/solto.cpp"

[ "$falhas" -eq 0 ] || { echo "$falhas caso(s) falharam"; exit 1; }
