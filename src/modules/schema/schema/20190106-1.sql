CREATE TABLE public.card_price (
    card uuid NOT NULL,
    price_n double precision DEFAULT 0 NOT NULL,
    price_f double precision DEFAULT 0 NOT NULL,
    ctime timestamp with time zone DEFAULT CURRENT_TIMESTAMP NOT NULL,
    CONSTRAINT card_price_pk PRIMARY KEY (card)
);

ALTER TABLE ONLY public.card_price
    ADD CONSTRAINT card_price_cards_id_fk FOREIGN KEY (card) REFERENCES public.cards(id) ON DELETE CASCADE;
