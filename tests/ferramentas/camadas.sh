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

# A module of several subjects: its folder beside its header, in its wing.
caso "pasta de modulo sa" passa "6 arquivos" \
  "mkdir quorvex/servicos/b && printf '#pragma once\n#include \"quorvex/nucleo/a.hpp\"\n' >quorvex/servicos/b/interno.hpp &&
   printf '#include \"quorvex/servicos/b.hpp\"\n#include \"quorvex/servicos/b/interno.hpp\"\n' >quorvex/servicos/b/parte.cpp"
caso "include de ala acima numa pasta de modulo" falha \
  "quorvex/nucleo/a/parte.cpp:2: a ala nucleo inclui quorvex/servicos/b.hpp, da ala servicos, que fica acima" \
  "mkdir quorvex/nucleo/a && printf '#include \"quorvex/nucleo/a.hpp\"\n#include \"quorvex/servicos/b.hpp\"\n' >quorvex/nucleo/a/parte.cpp"
caso "a pasta de modulo e da ala do modulo" falha \
  "quorvex/servicos/b/interno.hpp:2: a ala servicos inclui quorvex/web/tela.hpp, da ala web, que fica acima" \
  "mkdir quorvex/servicos/b && printf '#pragma once\n#include \"quorvex/web/tela.hpp\"\n' >quorvex/servicos/b/interno.hpp"
caso "include relativo numa pasta de modulo" falha "quorvex/servicos/b/parte.cpp:1: inclui ../../web/x.hpp por caminho relativo" \
  "mkdir quorvex/servicos/b && printf '#include \"../../web/x.hpp\"\n' >quorvex/servicos/b/parte.cpp"
caso "pasta que nao e de modulo" falha \
  "quorvex/servicos/outra/parte.cpp: so cabem pares .hpp/.cpp, as pastas dos modulos e o LEIAME.md de cada ala (outra/ nao e pasta de modulo" \
  "mkdir quorvex/servicos/outra && printf '#include \"quorvex/servicos/b.hpp\"\n' >quorvex/servicos/outra/parte.cpp"
caso "pasta de um modulo de outra ala" falha "quorvex/nucleo/b/parte.cpp: so cabem pares" \
  "mkdir quorvex/nucleo/b && printf '#include \"quorvex/servicos/b.hpp\"\n' >quorvex/nucleo/b/parte.cpp"
caso "subpasta numa pasta de modulo" falha "quorvex/servicos/b/sub/parte.cpp: so cabem pares" \
  "mkdir -p quorvex/servicos/b/sub && printf '#include \"quorvex/web/tela.hpp\"\n' >quorvex/servicos/b/sub/parte.cpp"
caso "outro arquivo numa pasta de modulo" falha "quorvex/servicos/b/notas.md: so cabem pares" \
  "mkdir quorvex/servicos/b && printf 'x' >quorvex/servicos/b/notas.md"

# The project's own tree passes, and each of its module folders refuses an
# include of a higher wing planted in it, naming the file and the line (in
# the top wing, where no wing lies above, an include outside every wing):
# planted in its first .cpp and in each of its private headers, which no
# other check compiles on their own.
raiz="$(cd "$(dirname "$0")/../.." && pwd)"
projeto() {
  rm -rf "$tmp/q" && mkdir -p "$tmp/q" && cp -r "$raiz/quorvex" "$tmp/q/"
}
projeto
if saida=$("$camadas" "$tmp/q" 2>&1); then
  echo "ok: a arvore do projeto passa"
else
  echo "FALHOU: a arvore do projeto: $saida"
  falhas=$((falhas + 1))
fi
while IFS= read -r -d '' pasta; do
  pasta=${pasta#"$raiz"/}
  ala=${pasta#quorvex/}
  ala=${ala%%/*}
  [ -f "$raiz/$pasta.hpp" ] || continue
  if [ "$ala" = comandos ]; then
    alvo=quorvex/fora/x.hpp esperado="fora das alas"
  else
    alvo=quorvex/comandos/comandos.hpp esperado="da ala comandos, que fica acima"
  fi
  primeiro=$(cd "$raiz" && find "$pasta" -maxdepth 1 -name '*.cpp' | sort | head -n 1)
  [ -n "$primeiro" ] || { echo "FALHOU: a pasta de modulo $pasta nao tem .cpp"; falhas=$((falhas + 1)); continue; }
  for arq in "$primeiro" $(cd "$raiz" && find "$pasta" -maxdepth 1 -name '*.hpp' | sort); do
    projeto
    linha=$(($(wc -l <"$tmp/q/$arq") + 1))
    printf '#include "%s"\n' "$alvo" >>"$tmp/q/$arq"
    rc=0
    saida=$("$camadas" "$tmp/q" 2>&1) || rc=$?
    if [ "$rc" -ne 0 ] && [[ $saida == *"$arq:$linha: "*"$esperado"* ]]; then
      echo "ok: a pasta de modulo $pasta recusa um include de ala acima em $(basename "$arq")"
    else
      echo "FALHOU: a pasta de modulo $pasta, em $arq (rc=$rc): $saida"
      falhas=$((falhas + 1))
    fi
  done
done < <(find "$raiz/quorvex" -mindepth 2 -maxdepth 2 -type d -print0)

[ "$falhas" -eq 0 ] || { echo "$falhas caso(s) falharam"; exit 1; }
